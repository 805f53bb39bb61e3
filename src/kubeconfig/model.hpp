// The kubeconfig model: the named entries of a kubeconfig with their bodies kept whole, so that
// members this program does not read (tls-server-name, exec arguments and environment,
// extensions, ...) travel unchanged into the stored copy; the reader that merges several YAML
// documents as the Kubernetes client does; and the single-context kubeconfig that the program
// stores and hands to outside programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "common/outcome.hpp"
#include "error.hpp"

namespace velor::kubeconfig {

// One entry of `clusters`, `users` or `contexts`.
struct NamedEntry {
    std::string name;
    std::optional<nlohmann::json> body; // none when the entry has no body (or a null one)
};

// A kubeconfig as read: the documents of the text merged in order.
struct KubeconfigFile {
    std::optional<std::string> api_version;
    std::optional<std::string> kind;
    std::optional<std::string> current_context;
    std::vector<NamedEntry> clusters;
    std::vector<NamedEntry> users;
    std::vector<NamedEntry> contexts;
};

// Empty and null documents are skipped; later documents add only entries whose names no
// earlier document had; the first document with `current-context`, `kind` or `apiVersion`
// decides it, and documents that disagree on `kind` or `apiVersion` are refused. Members of the
// known types are type-checked; the failure reads like "clusters[0].cluster.server: invalid
// type: integer `6443`, expected a string".
common::Outcome<KubeconfigFile> read_kubeconfig(std::string_view text);

// A string member of a body; none when absent, null or not a string.
std::optional<std::string> body_text(const nlohmann::json& body, std::string_view key);
std::optional<std::string> body_text(const std::optional<nlohmann::json>& body,
                                     std::string_view key);

// One cluster, one user and one context. It carries credentials, so every text it holds is
// overwritten with zeros when it is dropped.
class SingleContextKubeconfig {
public:
    SingleContextKubeconfig(NamedEntry cluster, NamedEntry user, NamedEntry context);
    SingleContextKubeconfig(const SingleContextKubeconfig&) = default;
    SingleContextKubeconfig(SingleContextKubeconfig&&) = default;
    SingleContextKubeconfig& operator=(const SingleContextKubeconfig&) = default;
    SingleContextKubeconfig& operator=(SingleContextKubeconfig&&) = default;
    ~SingleContextKubeconfig();

    const NamedEntry& cluster() const { return cluster_; }
    const NamedEntry& user() const { return user_; }
    const NamedEntry& context() const { return context_; }
    // The context's name.
    const std::string& current_context() const { return context_.name; }

    // The document in the member order clusters, users, contexts, current-context, kind,
    // apiVersion; a user entry without a body gets an empty one.
    common::OrderedJson document() const;

private:
    NamedEntry cluster_;
    NamedEntry user_;
    NamedEntry context_;
};

// The kubeconfig as YAML text (the caller wipes it when done); a writer failure is the
// internal error of from_yaml_error.
Result<std::string> write_kubeconfig_yaml(const SingleContextKubeconfig& kubeconfig);

// Overwrites the text's bytes with zeros and empties it.
void wipe(std::string& text);
// The same for every string inside the value.
void wipe(nlohmann::json& value);
void wipe(common::OrderedJson& value);
void wipe(KubeconfigFile& file);

} // namespace velor::kubeconfig
