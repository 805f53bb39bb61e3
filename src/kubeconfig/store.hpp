// The owner of the stored per-cluster kubeconfig files; the folder is created when the first
// file is stored. Each registered cluster has its own copy, reduced to the one context it uses,
// written owner-only; every connection of the cluster starts from it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/files.hpp"
#include "error.hpp"
#include "kubeconfig/inspect.hpp"

namespace velor::clusters {
class ClusterRegistry;
}

namespace velor::kubeconfig {

class KubeconfigStore {
public:
    explicit KubeconfigStore(std::filesystem::path folder,
                             const common::FileSystemCalls* calls = nullptr)
        : folder_(std::move(folder)), calls_(calls) {}
    KubeconfigStore(const KubeconfigStore&) = delete;
    KubeconfigStore& operator=(const KubeconfigStore&) = delete;

    // the roaming Velor folder joined with kubeconfigs
    const std::filesystem::path& folder() const { return folder_; }
    // The system calls of the atomic write; null for the real ones (tests inject failures).
    const common::FileSystemCalls* file_calls() const { return calls_; }

private:
    std::filesystem::path folder_;
    const common::FileSystemCalls* calls_;
};

// A lower-case UUID, '-', 1 to 80 of [A-Za-z0-9._-], ".yaml" or ".yml": so a name always
// names a file directly inside the folder.
bool is_stored_file_name(std::string_view name);
// The full path, or invalid_input "Invalid kubeconfig file name." with the name as detail.
Result<std::filesystem::path> check_kubeconfig_file_name(const KubeconfigStore& store,
                                                         std::string_view name);

Result<std::string> read_stored_kubeconfig(const KubeconfigStore& store, std::string_view name);
// Through "<stem>.tmp" and a rename; the file 0600, folders created 0700.
Status write_stored_kubeconfig(const KubeconfigStore& store, std::string_view name,
                               std::string_view text);
// A file already gone is no error.
Status delete_stored_kubeconfig(const KubeconfigStore& store, std::string_view name);

// The cluster's usable context, judged afresh from its stored file, behind the signed-in gate.
Result<UsableContext> load_cluster_context(const clusters::ClusterRegistry& registry,
                                           const KubeconfigStore& store, std::string_view id);
// That context as kubeconfig text for outside programs (the caller wipes it when done).
Result<std::string> render_cluster_kubeconfig(const clusters::ClusterRegistry& registry,
                                              const KubeconfigStore& store, std::string_view id);

} // namespace velor::kubeconfig
