// The Helm runner: the Helm executable shipped beside the program and the root of the per-run
// work folders. Whether the executable exists is checked when Helm runs, not at start.
#pragma once

#include <filesystem>
#include <utility>

namespace velor::kube {

class HelmCli {
public:
    HelmCli(std::filesystem::path helm_path, std::filesystem::path work_root)
        : helm_path_(std::move(helm_path)), work_root_(std::move(work_root)) {}
    HelmCli(const HelmCli&) = delete;
    HelmCli& operator=(const HelmCli&) = delete;

    // bin/helm beside the program's executable
    const std::filesystem::path& helm_path() const { return helm_path_; }
    // the sessions folder
    const std::filesystem::path& work_root() const { return work_root_; }

private:
    std::filesystem::path helm_path_;
    std::filesystem::path work_root_;
};

} // namespace velor::kube
