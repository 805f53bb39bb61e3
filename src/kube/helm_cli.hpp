// The Helm runner: the Helm executable shipped beside the program and the root of the per-run
// work folders. Whether the executable exists is checked when Helm runs, not at start.
//
// Every run gets a fresh private work folder (0700, named by a random UUID) holding what it
// needs: the cluster's kubeconfig (0600), the values, a stored chart. Helm runs there with
// HELM_DRIVER=secret, the app-wide proxy and the login shell's PATH (for exec credential
// plugins), in a process group of its own, under a time limit; its output is capped and
// cleaned of the work folder's path, and a failure carries Helm's "Error:" line. The process
// is waited for and its pipes read on the runtime, so a run holds no blocking thread. The
// folder is removed on every exit path; a run that is abandoned (its awaiting task dropped or
// cancelled) kills its process group, and the program's exit kills every running one.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"

namespace velor::kube {

inline constexpr std::chrono::seconds helm_time_limit{420};
inline constexpr std::size_t helm_output_cap = 1024 * 1024;

// The Helm process groups that run now, with their work folders.
class HelmProcesses {
public:
    std::uint64_t add(int process_group, std::filesystem::path folder);
    void remove(std::uint64_t id);
    // Kills every running Helm process group and removes its work folder.
    void end_all();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::pair<int, std::filesystem::path>> running_;
};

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
    // How long one run may take (tests shorten it).
    std::chrono::milliseconds time_limit() const { return time_limit_; }
    void set_time_limit(std::chrono::milliseconds limit) { time_limit_ = limit; }
    // The runs under way.
    HelmProcesses& processes() const { return *processes_; }

private:
    std::filesystem::path helm_path_;
    std::filesystem::path work_root_;
    std::chrono::milliseconds time_limit_ = helm_time_limit;
    std::shared_ptr<HelmProcesses> processes_ = std::make_shared<HelmProcesses>();
};

// Writes a stored chart into a folder (the upgrade from the release's own chart).
using ChartWriter =
    std::function<Status(const nlohmann::json& chart, const std::filesystem::path& folder)>;

struct HelmRun {
    // Helm's arguments; "{work}" in any of them stands for the work folder's path.
    std::vector<std::string> args;
    std::optional<std::string> kubeconfig; // written as {work}/kubeconfig.yaml
    std::optional<std::string> values;     // written as {work}/values.yaml
    std::optional<std::string> stdin_text; // Helm's standard input (a password)
    std::optional<nlohmann::json> chart;   // written as {work}/chart by `write_chart`
    ChartWriter write_chart;
};

struct HelmChangeResult {
    std::string output;
    std::optional<std::string> manifest; // only dry runs fill it
};

// A new work folder (0700) under the work root, with kubeconfig.yaml (0600) when given.
Result<std::filesystem::path> prepare_helm_run(const HelmCli& cli,
                                               const std::optional<std::string>& kubeconfig);

// Runs Helm once; its standard output, or the error. The work folder is written on `pool`;
// the process is waited for on the caller's executor.
boost::asio::awaitable<Result<std::string>> run_helm(const HelmCli& cli,
                                                     boost::asio::thread_pool& pool, HelmRun run);

// The summary before the HOOKS/MANIFEST/--- sections; the manifest section of a dry run.
HelmChangeResult shape_helm_output(std::string_view output, bool dry_run);
nlohmann::ordered_json change_result_json(const HelmChangeResult& result);

// The text of Helm's failure: the first line starting "Error:" (after white space) without the
// prefix, or "helm failed".
std::string helm_error_line(std::string_view stderr_text);

// The checks and arguments the release changes share.
Status check_release_name(std::string_view name);
Status check_helm_values(std::string_view values);
std::vector<std::string> helm_timeout_args();

} // namespace velor::kube
