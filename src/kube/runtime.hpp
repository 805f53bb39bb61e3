// The live state of all cluster access: the client pools, the discovery cache, the shared
// watches, the live-list and session tables and the diagnostics engines. It starts with every
// table empty and every counter at zero; each table is added with the code that fills it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "kube/discovery.hpp"
#include "kube/live_table.hpp"
#include "kube/node_shell.hpp"
#include "kube/pod_socket.hpp"
#include "kube/pool.hpp"
#include "kube/portforward.hpp"
#include "kube/shared.hpp"
#include "kube/shell_sessions.hpp"
#include "runtime/clock.hpp"
#include "terminal/terminal_sessions.hpp"

namespace velor::diagnostics {
class DiagnosticsHub;
}

namespace velor::kube {

class ClusterRuntime {
public:
    // The sessions folder, set once by the set-up step after it has emptied the folder; a
    // second value is dropped.
    class SessionsFolderCell {
    public:
        bool set(std::filesystem::path folder) {
            std::lock_guard lock(mutex_);
            if (folder_)
                return false;
            folder_ = std::move(folder);
            return true;
        }
        std::optional<std::filesystem::path> get() const {
            std::lock_guard lock(mutex_);
            return folder_;
        }

    private:
        mutable std::mutex mutex_;
        std::optional<std::filesystem::path> folder_;
    };

    // Pools on the real clock; tests pass a ManualClock.
    explicit ClusterRuntime(runtime::Clock& clock = runtime::system_clock());
    ClusterRuntime(const ClusterRuntime&) = delete;
    ClusterRuntime& operator=(const ClusterRuntime&) = delete;

    SessionsFolderCell& sessions_folder() { return sessions_folder_; }
    const SessionsFolderCell& sessions_folder() const { return sessions_folder_; }

    ClientPool& standard_pool() { return standard_pool_; }
    ClientPool& watch_pool() { return watch_pool_; }
    ClientPool& stream_pool() { return stream_pool_; }

    // How the pools build a client on a miss: loads the cluster's context and connects it.
    // Tests replace it; the set-up step leaves the default, which needs the registry and store
    // handed to the accessors.
    void set_connector(PoolConnector connector) { connector_ = std::move(connector); }
    const PoolConnector& connector() const { return connector_; }

    // Live lists, resource windows and pod log streams of the page.
    LiveTable& live_lists() { return live_lists_; }

    // The shared watches of every cluster; the diagnostics engines hold it too.
    const SharedWatchRegistryRef& shared_watches() const { return shared_watches_; }

    DiscoveryCache& discovery() { return discovery_; }

    // The diagnostics engines and their subscriptions.
    diagnostics::DiagnosticsHub& diagnostics() { return *diagnostics_; }
    // Exec sessions and node shells, the node-shell pods, and the running port forwards.
    ShellSessions& shells() { return shells_; }
    NodeShells& node_shells() { return node_shells_; }
    PortForwards& port_forwards() { return port_forwards_; }
    // Local terminals.
    terminal::TerminalSessions& terminals() { return terminals_; }
    // How long exec and port-forward streams stay quiet before they ping (tests shorten it).
    std::chrono::milliseconds stream_ping_interval() const { return stream_ping_interval_.load(); }
    void set_stream_ping_interval(std::chrono::milliseconds interval) {
        stream_ping_interval_ = interval;
    }

private:
    std::atomic<std::chrono::milliseconds> stream_ping_interval_{default_stream_ping_interval};
    // Declaration order is the order of the tables; later tables go below the pools.
    ClientPool standard_pool_;
    ClientPool watch_pool_;
    ClientPool stream_pool_;
    DiscoveryCache discovery_;
    PoolConnector connector_;
    SessionsFolderCell sessions_folder_;
    LiveTable live_lists_;
    SharedWatchRegistryRef shared_watches_;
    std::shared_ptr<diagnostics::DiagnosticsHub> diagnostics_;
    ShellSessions shells_;
    NodeShells node_shells_;
    PortForwards port_forwards_;
    terminal::TerminalSessions terminals_;
};

// Removes the cluster from every table of the runtime and ends what ran for it; never fails.
// Live lists and node-shell pods stay.
void forget_cluster(ClusterRuntime& runtime, std::string_view cluster_id);

} // namespace velor::kube
