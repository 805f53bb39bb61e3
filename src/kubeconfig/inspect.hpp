// Judging a kubeconfig from outside the program: the size and content limits, and for every
// context either a usable context (a summary for the front end and a self-contained
// single-context kubeconfig with every referenced file embedded) or an invalid one with its
// reason.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_write.hpp"
#include "error.hpp"
#include "kubeconfig/model.hpp"

namespace velor::kubeconfig {

inline constexpr std::size_t kubeconfig_max_bytes = 2'097'152;
inline constexpr std::string_view kubeconfig_hint =
    "Download the kubeconfig again (Rancher → cluster → Download KubeConfig) and retry.";
inline constexpr std::string_view rancher_path_mark = "/k8s/clusters/";

struct ContextAuth {
    enum class Kind { token, client_certificate, exec, auth_provider, basic, none };
    Kind kind = Kind::none;
    std::string detail; // exec: the command; authProvider: the provider's name

    bool operator==(const ContextAuth&) const = default;
};

struct ContextSummary {
    std::string name;
    std::string cluster;
    std::string user;   // empty when the context names none
    std::string server; // without user information
    std::optional<std::string> namespace_;
    ContextAuth auth;
    bool has_ca_data = false;
    bool insecure_skip_tls_verify = false;
    std::optional<std::string> proxy_url; // without user information
    bool via_rancher = false;
    std::vector<std::string> warnings;
};

struct InvalidContext {
    std::string name;
    std::string reason;
};

struct UsableContext {
    ContextSummary summary;
    SingleContextKubeconfig kubeconfig;
};

struct KubeconfigInspection {
    std::optional<std::string> current_context;
    std::vector<UsableContext> usable;   // in file order
    std::vector<InvalidContext> invalid; // in file order
};

// `source_folder`: the folder of the file the text came from; none for pasted text, which then
// may neither run programs to sign in nor refer to files.
Result<KubeconfigInspection>
inspect_kubeconfig(std::string_view text,
                   const std::optional<std::filesystem::path>& source_folder);

// The front end's forms: {currentContext, contexts, invalid} and one ContextSummary.
common::OrderedJson summary_json(const KubeconfigInspection& inspection);
common::OrderedJson context_summary_json(const ContextSummary& summary);

} // namespace velor::kubeconfig
