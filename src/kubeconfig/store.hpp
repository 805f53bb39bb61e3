// The owner of the stored per-cluster kubeconfig files; the folder is created when the first
// file is stored.
#pragma once

#include <filesystem>
#include <utility>

namespace velor::kubeconfig {

class KubeconfigStore {
public:
    explicit KubeconfigStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
    KubeconfigStore(const KubeconfigStore&) = delete;
    KubeconfigStore& operator=(const KubeconfigStore&) = delete;

    // the roaming Velor folder joined with kubeconfigs
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

} // namespace velor::kubeconfig
