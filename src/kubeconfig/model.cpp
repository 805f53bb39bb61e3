/*
 * Reads kubeconfig YAML text into a KubeconfigFile and writes single-context kubeconfigs back out.
 * read_kubeconfig parses every YAML document, read_document type-checks the top-level texts and
 * the three named lists against the member tables, and merge folds each document into the result
 * by entry name. SingleContextKubeconfig holds one cluster, user and context entry; document()
 * rebuilds them as an ordered JSON tree, which write_kubeconfig_yaml emits and then wipes. The
 * wipe overloads overwrite string bytes with OPENSSL_cleanse before clearing them, and the
 * destructor applies them to all three entries.
 */
#include "kubeconfig/model.hpp"

#include <openssl/crypto.h>

#include <set>
#include <span>

#include <fmt/format.h>

#include "common/json_read.hpp"
#include "common/yaml.hpp"

namespace velor::kubeconfig {

namespace {

using Json = nlohmann::json;

// The JSON type a checked member must have: has_type tests it and type_name words it for failure
// messages.
enum class Type { text, boolean, object, array };

struct Member {
    std::string_view key;
    Type type;
};

// Only the members listed here are type-checked; any other member of a cluster body passes
// unchecked and is still kept whole in the entry.
constexpr Member cluster_members[] = {{"server", Type::text},
                                      {"certificate-authority", Type::text},
                                      {"proxy-url", Type::text},
                                      {"certificate-authority-data", Type::text},
                                      {"tls-server-name", Type::text},
                                      {"insecure-skip-tls-verify", Type::boolean},
                                      {"disable-compression", Type::boolean},
                                      {"extensions", Type::array}};

// auth-provider and exec are checked here only as maps; check_body then checks their own members
// with provider_members and exec_members.
constexpr Member user_members[] = {{"username", Type::text},
                                   {"password", Type::text},
                                   {"token", Type::text},
                                   {"tokenFile", Type::text},
                                   {"client-certificate", Type::text},
                                   {"client-certificate-data", Type::text},
                                   {"client-key", Type::text},
                                   {"client-key-data", Type::text},
                                   {"as", Type::text},
                                   {"as-uid", Type::text},
                                   {"as-groups", Type::array},
                                   {"as-user-extra", Type::object},
                                   {"auth-provider", Type::object},
                                   {"exec", Type::object},
                                   {"extensions", Type::array}};

constexpr Member context_members[] = {{"cluster", Type::text},
                                      {"user", Type::text},
                                      {"namespace", Type::text},
                                      {"extensions", Type::array}};

constexpr Member provider_members[] = {{"name", Type::text}, {"config", Type::object}};
constexpr Member exec_members[] = {{"command", Type::text},
                                   {"args", Type::array},
                                   {"env", Type::array},
                                   {"apiVersion", Type::text},
                                   {"installHint", Type::text}};

// The returned text is the expected-type wording handed to json_type_mismatch; "a value" is
// reached only for a value outside the enum's list.
std::string_view type_name(Type type) {
    switch (type) {
    case Type::text:
        return "a string";
    case Type::boolean:
        return "a boolean";
    case Type::object:
        return "a map";
    case Type::array:
        return "a sequence";
    }
    return "a value";
}

bool has_type(const Json& value, Type type) {
    switch (type) {
    case Type::text:
        return value.is_string();
    case Type::boolean:
        return value.is_boolean();
    case Type::object:
        return value.is_object();
    case Type::array:
        return value.is_array();
    }
    return false;
}

// The reason first, then the place: "users[0].user.password: ..." would read as a secret's
// key and value to the redaction of details.
std::string at(std::string_view path, std::string_view reason) {
    // For example, a user body whose token is a number fails with the mismatch text followed by "
    // at users[0].user.token".
    return fmt::format("{} at {}", reason, path);
}

// A null member counts as absent; any other value must have the member's type.
std::optional<std::string> check_members(const Json& object, std::span<const Member> members,
                                         std::string_view path) {
    // Members are checked in table order, and only the first mismatch is reported: an exec with a
    // numeric command and a string args reports only command.
    for (const auto& member : members) {
        auto it = object.find(member.key);
        if (it == object.end() || it->is_null() || has_type(*it, member.type))
            continue;
        return at(fmt::format("{}.{}", path, member.key),
                  common::json_type_mismatch(*it, type_name(member.type)));
    }
    return std::nullopt;
}

// The list name picks the table; any list other than clusters or contexts is checked as a user
// body, which is the only other list read_entries passes. The nested checks run only when the
// member is a map, since a non-map value already failed above and a null one counts as absent.
std::optional<std::string> check_body(std::string_view list, const Json& body,
                                      std::string_view path) {
    if (list == "clusters")
        return check_members(body, cluster_members, path);
    if (list == "contexts")
        return check_members(body, context_members, path);
    if (auto failure = check_members(body, user_members, path))
        return failure;
    if (auto it = body.find("auth-provider"); it != body.end() && it->is_object()) {
        if (auto failure =
                check_members(*it, provider_members, fmt::format("{}.auth-provider", path)))
            return failure;
    }
    if (auto it = body.find("exec"); it != body.end() && it->is_object())
        return check_members(*it, exec_members, fmt::format("{}.exec", path));
    return std::nullopt;
}

// "cluster" for "clusters", and so on.
std::string_view body_key(std::string_view list) {
    // Any list other than clusters and users maps to "context".
    return list == "clusters" ? "cluster" : list == "users" ? "user" : "context";
}

// An absent or null list yields no entries. Each element must be a map with a string name; the
// first bad element fails the whole read, e.g. a non-map third user reports "at users[2]".
// Duplicate names within one document are all kept here.
common::Outcome<std::vector<NamedEntry>> read_entries(const Json& document, std::string_view list) {
    std::vector<NamedEntry> entries;
    auto it = document.find(list);
    if (it == document.end() || it->is_null())
        return entries;
    if (!it->is_array())
        return common::Failure{at(list, common::json_type_mismatch(*it, "a sequence"))};
    for (std::size_t i = 0; i < it->size(); ++i) {
        const Json& element = (*it)[i];
        auto path = fmt::format("{}[{}]", list, i);
        if (!element.is_object())
            return common::Failure{at(path, common::json_type_mismatch(element, "a map"))};
        auto name = element.find("name");
        if (name == element.end())
            return common::Failure{at(path, "missing field `name`")};
        if (!name->is_string())
            return common::Failure{
                at(path + ".name", common::json_type_mismatch(*name, "a string"))};
        // The body stays none when the element has no body member or a null one.
        NamedEntry entry{name->get<std::string>(), std::nullopt};
        auto body = element.find(body_key(list));
        if (body != element.end() && !body->is_null()) {
            auto body_path = fmt::format("{}.{}", path, body_key(list));
            if (!body->is_object())
                return common::Failure{at(body_path, common::json_type_mismatch(*body, "a map"))};
            if (auto failure = check_body(list, *body, body_path))
                return common::Failure{*failure};
            // The whole body is copied, unchecked members included, so they reach the stored copy
            // unchanged.
            entry.body = *body;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// An absent or null key reads as an empty optional and succeeds; a non-string, such as `kind: 1`,
// fails with the key as its place.
common::Outcome<std::optional<std::string>> read_top_text(const Json& document,
                                                          std::string_view key) {
    auto it = document.find(key);
    if (it == document.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string())
        return common::Failure{at(key, common::json_type_mismatch(*it, "a string"))};
    return std::optional<std::string>(it->get<std::string>());
}

// The reads run in the order apiVersion, kind, current-context, clusters, users, contexts, so when
// several parts are wrong the first in that order is the one reported.
common::Outcome<KubeconfigFile> read_document(const Json& document) {
    if (!document.is_object())
        return common::Failure{common::json_type_mismatch(document, "struct Kubeconfig")};
    KubeconfigFile file;
    // Pointers into `file` let one loop fill all three texts.
    std::pair<std::string_view, std::optional<std::string>*> texts[] = {
        {"apiVersion", &file.api_version},
        {"kind", &file.kind},
        {"current-context", &file.current_context}};
    for (auto& [key, out] : texts) {
        auto read = read_top_text(document, key);
        if (!read.ok())
            return common::Failure{read.reason()};
        *out = std::move(read).value();
    }
    std::pair<std::string_view, std::vector<NamedEntry>*> lists[] = {
        {"clusters", &file.clusters}, {"users", &file.users}, {"contexts", &file.contexts}};
    for (auto& [key, out] : lists) {
        auto read = read_entries(document, key);
        if (!read.ok())
            return common::Failure{read.reason()};
        *out = std::move(read).value();
    }
    return file;
}

// Names already in `into` before the call win: with `into` holding a, b and `from` holding b, c,
// the result is a, b, c and from's b is dropped. Taken entries are moved out of `from`.
void merge_entries(std::vector<NamedEntry>& into, std::vector<NamedEntry>& from) {
    std::set<std::string> earlier;
    for (const auto& entry : into)
        earlier.insert(entry.name);
    for (auto& entry : from) {
        if (!earlier.contains(entry.name))
            into.push_back(std::move(entry));
    }
}

// A document without the tag never conflicts; the first that has it sets it. A later different
// value fails, e.g. kinds Config then List give "the documents disagree on `kind`: \"Config\" and
// \"List\"".
std::optional<std::string> merge_tag(std::optional<std::string>& into,
                                     const std::optional<std::string>& from, std::string_view key) {
    if (!from)
        return std::nullopt;
    if (!into) {
        into = from;
        return std::nullopt;
    }
    if (*into != *from)
        return fmt::format("the documents disagree on `{}`: \"{}\" and \"{}\"", key, *into, *from);
    return std::nullopt;
}

// current-context never conflicts: the first document that sets it keeps it, while kind and
// apiVersion must agree across documents.
std::optional<std::string> merge(KubeconfigFile& into, KubeconfigFile& from) {
    if (auto failure = merge_tag(into.kind, from.kind, "kind"))
        return failure;
    if (auto failure = merge_tag(into.api_version, from.api_version, "apiVersion"))
        return failure;
    if (!into.current_context)
        into.current_context = from.current_context;
    merge_entries(into.clusters, from.clusters);
    merge_entries(into.users, from.users);
    merge_entries(into.contexts, from.contexts);
    return std::nullopt;
}

// Recurses through array elements and object values; object keys, numbers and booleans are left as
// they are.
template <class J> void wipe_value(J& value) {
    if (value.is_string()) {
        kubeconfig::wipe(value.template get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& element : value)
            wipe_value(element);
    }
}

// Wipes the entry's name and every string in its body.
void wipe_entry(NamedEntry& entry) {
    kubeconfig::wipe(entry.name);
    if (entry.body)
        kubeconfig::wipe(*entry.body);
}

// The same value with its members in the order the model holds them (sorted), built member by
// member so that no intermediate text holds the credentials.
common::OrderedJson to_ordered(const Json& value) {
    // nlohmann::json keeps object keys sorted, so iterating items() and inserting into the ordered
    // type preserves that sorted order. Values of other types, such as discarded ones, become
    // null.
    switch (value.type()) {
    case Json::value_t::object: {
        common::OrderedJson out = common::OrderedJson::object();
        for (const auto& [key, member] : value.items())
            out[key] = to_ordered(member);
        return out;
    }
    case Json::value_t::array: {
        common::OrderedJson out = common::OrderedJson::array();
        for (const auto& element : value)
            out.push_back(to_ordered(element));
        return out;
    }
    case Json::value_t::string:
        return value.get_ref<const std::string&>();
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>();
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>();
    case Json::value_t::number_float:
        return value.get<double>();
    default:
        return nullptr;
    }
}

// With empty_body set, a bodiless entry still gets an empty map under its key; document() sets it
// for cluster and user, so a bodiless context is written with its name only.
common::OrderedJson entry_json(const NamedEntry& entry, std::string_view key, bool empty_body) {
    common::OrderedJson out = common::OrderedJson::object();
    out["name"] = entry.name;
    if (entry.body)
        out[std::string(key)] = to_ordered(*entry.body);
    else if (empty_body)
        out[std::string(key)] = common::OrderedJson::object();
    return out;
}

} // namespace

// A YAML parse failure is returned with its reason unchanged. The first document is merged into an
// empty file, so it sets every tag it has.
common::Outcome<KubeconfigFile> read_kubeconfig(std::string_view text) {
    auto documents = common::yaml::parse_all(text);
    if (!documents.ok())
        return common::Failure{documents.reason()};
    KubeconfigFile merged;
    for (const auto& document : *documents) {
        if (document.is_null())
            continue;
        auto read = read_document(document);
        if (!read.ok())
            return common::Failure{read.reason()};
        if (auto failure = merge(merged, *read))
            return common::Failure{*failure};
    }
    return merged;
}

// A non-map body, an absent member or a non-string one gives none, e.g. asking for
// insecure-skip-tls-verify when it holds true.
std::optional<std::string> body_text(const Json& body, std::string_view key) {
    if (!body.is_object())
        return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> body_text(const std::optional<Json>& body, std::string_view key) {
    if (!body)
        return std::nullopt;
    return body_text(*body, key);
}

SingleContextKubeconfig::SingleContextKubeconfig(NamedEntry cluster, NamedEntry user,
                                                 NamedEntry context)
    : cluster_(std::move(cluster)), user_(std::move(user)), context_(std::move(context)) {}

// Each copy made by the defaulted copy operations holds its own strings and wipes them when it is
// destroyed.
SingleContextKubeconfig::~SingleContextKubeconfig() {
    wipe_entry(cluster_);
    wipe_entry(user_);
    wipe_entry(context_);
}

// Members go in insertion order of the ordered type; kind and apiVersion are always written as
// Config and v1, whatever the source text held.
common::OrderedJson SingleContextKubeconfig::document() const {
    common::OrderedJson out = common::OrderedJson::object();
    out["clusters"] = common::OrderedJson::array({entry_json(cluster_, "cluster", true)});
    out["users"] = common::OrderedJson::array({entry_json(user_, "user", true)});
    out["contexts"] = common::OrderedJson::array({entry_json(context_, "context", false)});
    out["current-context"] = context_.name;
    out["kind"] = "Config";
    out["apiVersion"] = "v1";
    return out;
}

// The document is a full copy of the credentials and is wiped right after emitting, whether or not
// emitting succeeded; the returned text is left for the caller to wipe.
Result<std::string> write_kubeconfig_yaml(const SingleContextKubeconfig& kubeconfig) {
    auto document = kubeconfig.document();
    auto text = common::yaml::emit(document);
    wipe(document);
    if (!text.ok())
        return from_yaml_error(text.reason());
    return std::move(text).value();
}

// OPENSSL_cleanse is used so the overwrite is not dropped as a dead store; an empty string has
// nothing to overwrite.
void wipe(std::string& text) {
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void wipe(nlohmann::json& value) {
    wipe_value(value);
}

void wipe(common::OrderedJson& value) {
    wipe_value(value);
}

// Only the three entry lists are wiped; apiVersion, kind and current-context are left in place.
void wipe(KubeconfigFile& file) {
    for (auto* list : {&file.clusters, &file.users, &file.contexts}) {
        for (auto& entry : *list)
            wipe_entry(entry);
    }
}

} // namespace velor::kubeconfig
