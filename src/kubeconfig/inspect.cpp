/*
 * Checks kubeconfig text and sorts each of its contexts into usable or invalid. A usable context
 * has its cluster and user found by name and a server URL that parses. It also passes the
 * pasted-text rules and has its referenced files embedded. It is kept as a single-context
 * kubeconfig beside a summary of its server, auth kind and warnings. A failed step gives a context
 * a reason instead, and the other contexts are still classified. The summaries are written as
 * ordered JSON, with the server and proxy URLs passed through strip_url_credentials.
 */
#include "kubeconfig/inspect.hpp"

#include <variant>

#include <fmt/format.h>

#include "account/rules.hpp"
#include "kubeconfig/embed.hpp"
#include "kubeconfig/server_url.hpp"

namespace velor::kubeconfig {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Every failure of the whole file carries the same hint.
AppError invalid_kubeconfig(std::string_view message) {
    return AppError::make(ErrorCode::kubeconfig_invalid, message).with_hint(kubeconfig_hint);
}

// When names repeat, the first entry with that name wins. The result is nullptr when there is
// none.
const NamedEntry* find_entry(const std::vector<NamedEntry>& entries, std::string_view name) {
    for (const auto& entry : entries) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

// A member set to null counts as absent, so exec: null does not make an exec user.
bool has_member(const Json& body, std::string_view key) {
    auto it = body.find(key);
    return it != body.end() && !it->is_null();
}

const Json* member_object(const Json& body, std::string_view key) {
    auto it = body.find(key);
    return it != body.end() && it->is_object() ? &*it : nullptr;
}

// The `command` of an exec block or the `name` of an auth provider; empty when it has none.
std::string block_text(const Json& body, std::string_view block, std::string_view key) {
    const Json* object = member_object(body, block);
    if (!object)
        return {};
    return body_text(*object, key).value_or("");
}

// The first rule that matches decides, in this order: exec, auth-provider, token or tokenFile,
// client certificate, then username with password. A user with both a token and a client
// certificate is token, and one with only a username is none.
ContextAuth context_auth_kind(const Json& user) {
    using Kind = ContextAuth::Kind;
    if (has_member(user, "exec"))
        return {Kind::exec, block_text(user, "exec", "command")};
    if (has_member(user, "auth-provider"))
        return {Kind::auth_provider, block_text(user, "auth-provider", "name")};
    if (has_member(user, "token") || has_member(user, "tokenFile"))
        return {Kind::token, {}};
    if (has_member(user, "client-certificate-data") || has_member(user, "client-certificate"))
        return {Kind::client_certificate, {}};
    if (has_member(user, "username") && has_member(user, "password"))
        return {Kind::basic, {}};
    return {Kind::none, {}};
}

// A scheme other than https and disabled TLS checks each add a warning, on top of the warning for
// the auth kind. Token and client certificate auth add no warning of their own.
std::vector<std::string> context_warnings(const ContextSummary& summary, const ParsedUrl& server) {
    std::vector<std::string> warnings;
    if (server.scheme != "https")
        warnings.emplace_back("The API server is not using HTTPS; traffic is not encrypted.");
    if (summary.insecure_skip_tls_verify)
        warnings.emplace_back("TLS verification is disabled (insecure-skip-tls-verify).");
    switch (summary.auth.kind) {
    case ContextAuth::Kind::exec:
        warnings.push_back(fmt::format(
            "Signs in by running a local program: {}. It must be installed on this computer.",
            summary.auth.detail));
        break;
    case ContextAuth::Kind::auth_provider:
        warnings.push_back(fmt::format("Uses the deprecated auth-provider \"{}\"; it may not work.",
                                       summary.auth.detail));
        break;
    case ContextAuth::Kind::basic:
        warnings.emplace_back("Uses username/password (basic auth).");
        break;
    case ContextAuth::Kind::none:
        warnings.emplace_back("No credentials in this context.");
        break;
    default:
        break;
    }
    return warnings;
}

using Classified = std::variant<UsableContext, std::string>;

// The summary of a context whose references are embedded.
ContextSummary summarize(const NamedEntry& context, const Json& cluster, const Json& user,
                         const std::string& server_text, const ParsedUrl& server) {
    // Runs on the bodies after embedding, so has_ca_data is also true when the CA came from a
    // file.
    ContextSummary summary;
    summary.name = context.name;
    summary.cluster = body_text(context.body, "cluster").value_or("");
    summary.user = body_text(context.body, "user").value_or("");
    summary.server = strip_url_credentials(server_text);
    summary.namespace_ = body_text(context.body, "namespace");
    summary.auth = context_auth_kind(user);
    summary.has_ca_data = has_member(cluster, "certificate-authority-data");
    // Only a JSON boolean true counts; a string such as "true" leaves the flag false.
    auto insecure = cluster.find("insecure-skip-tls-verify");
    summary.insecure_skip_tls_verify =
        insecure != cluster.end() && insecure->is_boolean() && insecure->get<bool>();
    if (auto proxy = body_text(cluster, "proxy-url"))
        summary.proxy_url = strip_url_credentials(*proxy);
    // Set when rancher_path_mark appears anywhere in the server URL's path.
    summary.via_rancher = server.path.find(rancher_path_mark) != std::string::npos;
    summary.warnings = context_warnings(summary, server);
    return summary;
}

// The pasted-text rules: no sign-in programs, no auth providers.
std::optional<std::string> pasted_refusal(const Json& user,
                                          const std::optional<fs::path>& source_folder) {
    // A source folder means a chosen file, where sign-in programs and auth providers are allowed.
    if (source_folder)
        return std::nullopt;
    if (has_member(user, "exec"))
        return fmt::format(
            "runs the program \"{}\" to sign in; choose the kubeconfig file instead of pasting",
            block_text(user, "exec", "command"));
    if (has_member(user, "auth-provider"))
        return fmt::format("signs in through the \"{}\" auth provider; choose the kubeconfig file "
                           "instead of pasting",
                           block_text(user, "auth-provider", "name"));
    return std::nullopt;
}

// The checks run in a fixed order, and the first failure gives the reason: context body, cluster
// lookup, user lookup, cluster body, server URL, pasted-text rules, then embedding. A user without
// a body is treated as an empty object, so it classifies with auth none.
Classified classify(const KubeconfigFile& file, const NamedEntry& context,
                    const std::optional<fs::path>& source_folder) {
    if (!context.body)
        return std::string("context has no body");
    auto cluster_name = body_text(context.body, "cluster").value_or("");
    const NamedEntry* cluster = find_entry(file.clusters, cluster_name);
    if (!cluster)
        return fmt::format("cluster \"{}\" is not defined", cluster_name);
    auto user_name = body_text(context.body, "user").value_or("");
    const NamedEntry* user = find_entry(file.users, user_name);
    if (!user)
        return fmt::format("user \"{}\" is not defined", user_name);
    if (!cluster->body)
        return std::string("cluster has no body");
    auto server_text = body_text(cluster->body, "server");
    if (!server_text)
        return std::string("cluster has no server URL");
    auto server = parse_url(*server_text);
    if (!server)
        return fmt::format("server URL \"{}\" is invalid", *server_text);
    // The user body is copied so that embedding can change it without touching the parsed file. On
    // either failure below, that copy is wiped.
    Json user_body = user->body.value_or(Json::object());
    if (auto refusal = pasted_refusal(user_body, source_folder)) {
        wipe(user_body);
        return *refusal;
    }
    // The cluster body is copied for the same reason, since embedding rewrites its CA member.
    Json cluster_body = *cluster->body;
    if (auto failure = embed_referenced_files(cluster_body, user_body, source_folder)) {
        wipe(user_body);
        return *failure;
    }
    auto summary = summarize(context, cluster_body, user_body, *server_text, *server);
    // The single-context kubeconfig keeps the original cluster and user names together with the
    // embedded bodies.
    SingleContextKubeconfig single(NamedEntry{cluster->name, std::move(cluster_body)},
                                   NamedEntry{user->name, std::move(user_body)}, context);
    return UsableContext{std::move(summary), std::move(single)};
}

// The names written to JSON. The final return covers any value outside the listed cases.
std::string_view auth_kind_name(ContextAuth::Kind kind) {
    switch (kind) {
    case ContextAuth::Kind::token:
        return "token";
    case ContextAuth::Kind::client_certificate:
        return "clientCertificate";
    case ContextAuth::Kind::exec:
        return "exec";
    case ContextAuth::Kind::auth_provider:
        return "authProvider";
    case ContextAuth::Kind::basic:
        return "basic";
    case ContextAuth::Kind::none:
        return "none";
    }
    return "none";
}

// Only exec and auth-provider users carry a second member, holding the command or the provider
// name.
common::OrderedJson auth_json(const ContextAuth& auth) {
    common::OrderedJson out = common::OrderedJson::object();
    out["kind"] = auth_kind_name(auth.kind);
    if (auth.kind == ContextAuth::Kind::exec)
        out["command"] = auth.detail;
    else if (auth.kind == ContextAuth::Kind::auth_provider)
        out["name"] = auth.detail;
    return out;
}

} // namespace

Result<KubeconfigInspection> inspect_kubeconfig(std::string_view text,
                                                const std::optional<fs::path>& source_folder) {
    // The size is checked on the raw text, before trimming or removing the byte order mark.
    if (text.size() > kubeconfig_max_bytes)
        return invalid_kubeconfig("This file is too large to be a kubeconfig (over 2 MB).");
    // Text that is only white space is reported as empty rather than as unreadable YAML.
    if (account::trim_white_space(text).empty())
        return invalid_kubeconfig("The kubeconfig is empty.");
    // A leading byte order mark is dropped before the YAML is read.
    if (text.starts_with(byte_order_mark))
        text.remove_prefix(byte_order_mark.size());
    auto file = read_kubeconfig(text);
    if (!file.ok())
        return invalid_kubeconfig("This is not a valid kubeconfig (YAML could not be read).")
            .with_detail(file.reason());
    // Only a file without contexts fails as a whole. Otherwise the call succeeds even when every
    // context is invalid, and each such context lands in invalid with its reason.
    if (file->contexts.empty())
        return invalid_kubeconfig("The kubeconfig contains no contexts.");
    KubeconfigInspection inspection;
    inspection.current_context = file->current_context;
    // Within each list, contexts keep the file's order.
    for (const auto& context : file->contexts) {
        auto classified = classify(*file, context, source_folder);
        if (auto* usable = std::get_if<UsableContext>(&classified))
            inspection.usable.push_back(std::move(*usable));
        else
            inspection.invalid.push_back({context.name, std::get<std::string>(classified)});
    }
    // The parsed file is wiped once every context has taken its own copies.
    wipe(*file);
    return inspection;
}

// Keys appear in this fixed order; warnings is always an array, empty when there are none.
common::OrderedJson context_summary_json(const ContextSummary& summary) {
    common::OrderedJson warnings = common::OrderedJson::array();
    for (const auto& warning : summary.warnings)
        warnings.push_back(warning);
    common::OrderedObject out;
    out.add("name", summary.name)
        .add("cluster", summary.cluster)
        .add("user", summary.user)
        .add("server", summary.server)
        .add("namespace", summary.namespace_)
        .add("auth", auth_json(summary.auth))
        .add("hasCaData", summary.has_ca_data)
        .add("insecureSkipTlsVerify", summary.insecure_skip_tls_verify)
        .add("proxyUrl", summary.proxy_url)
        .add("viaRancher", summary.via_rancher)
        .add("warnings", std::move(warnings));
    return std::move(out).value();
}

// The result has the shape {currentContext, contexts, invalid}, with each invalid entry written as
// {name, reason}.
common::OrderedJson summary_json(const KubeconfigInspection& inspection) {
    common::OrderedJson contexts = common::OrderedJson::array();
    for (const auto& usable : inspection.usable)
        contexts.push_back(context_summary_json(usable.summary));
    common::OrderedJson invalid = common::OrderedJson::array();
    for (const auto& context : inspection.invalid) {
        common::OrderedObject entry;
        entry.add("name", context.name).add("reason", context.reason);
        invalid.push_back(std::move(entry).value());
    }
    common::OrderedObject out;
    out.add("currentContext", inspection.current_context)
        .add("contexts", std::move(contexts))
        .add("invalid", std::move(invalid));
    return std::move(out).value();
}

} // namespace velor::kubeconfig
