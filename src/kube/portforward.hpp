// The port-forward engine: a listener on 127.0.0.1 whose every accepted connection is carried
// to one pod port through a port-forward tunnel of its own; the table of running forwards with
// its generation and limit of 32; and the resolution of a service to a ready pod and port,
// which the log stores use for their private forwards as well.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "kube/pod_socket.hpp"
#include "runtime/task.hpp"

namespace velor::clusters {
class ClusterRegistry;
}
namespace velor::kubeconfig {
class KubeconfigStore;
}

namespace velor::kube {

class ClusterRuntime;

enum class ForwardKind { pod, service };
std::string_view forward_kind_name(ForwardKind kind);
std::optional<ForwardKind> forward_kind_from_name(std::string_view name);

struct PortForwardInfo {
    std::uint32_t id = 0;
    std::string cluster_id;
    std::string namespace_;
    std::string target; // "pod/<name>" or "service/<name>"
    std::string pod;
    std::uint16_t remote_port = 0;
    std::uint16_t local_port = 0;
    std::string saved;
    bool https = false;
    // Why the last connection could not reach the pod port, once one could not.
    std::optional<std::string> last_error;
};
// {"id","clusterId","namespace","target","pod","remotePort","localPort","saved","https"}, and
// "lastError" once a connection failed.
nlohmann::ordered_json forward_info_json(const PortForwardInfo& info);

struct ForwardStart {
    std::string cluster_id;
    std::string namespace_;
    ForwardKind kind = ForwardKind::pod;
    std::string name;
    std::uint16_t port = 0;       // pod port, or service port for a service
    std::uint16_t local_port = 0; // 0: any free port
    bool https = false;
    std::string saved;
};

using Listener = std::shared_ptr<boost::asio::ip::tcp::acceptor>;

// What the connections of a forward report back to its entry.
class ForwardNotes {
public:
    void note_error(std::string text);
    std::optional<std::string> last_error() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> last_error_;
};

// Where a forward's connections go.
struct ForwardTarget {
    KubeClient client;
    std::string namespace_;
    std::string pod;
    std::uint16_t port = 0;
    std::shared_ptr<ForwardNotes> notes; // may be null
    std::chrono::milliseconds ping_interval = default_stream_ping_interval;
};

class PortForwards {
public:
    static constexpr std::size_t limit = 32;

    std::uint64_t generation() const { return generation_.load(); }
    // Removes finished forwards; refuses when 32 remain.
    Status check_capacity();
    // Enters the forward unless a reload came after `generation` (then its task is aborted).
    // `listener` is shut down when the forward is ended, so that its port is free at once.
    Result<PortForwardInfo> register_forward(std::uint64_t generation, PortForwardInfo info,
                                             runtime::Task task, Listener listener,
                                             std::shared_ptr<ForwardNotes> notes = nullptr);
    std::vector<PortForwardInfo> list();
    std::optional<PortForwardInfo> get(std::uint32_t id) const;
    std::optional<PortForwardInfo> find_by_saved(std::string_view saved);
    void stop(std::uint32_t id);
    void set_https(std::uint32_t id, bool https);
    void set_saved(std::uint32_t id, std::string saved);
    void end_all();
    void end_cluster(std::string_view cluster_id);

private:
    struct Entry {
        PortForwardInfo info;
        runtime::Task task;
        Listener listener;
        std::shared_ptr<ForwardNotes> notes;
        PortForwardInfo current() const; // the info with the notes of the connections
    };
    static void end_entry(Entry& entry);
    void prune_locked();

    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint32_t> counter_{0};
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Entry> entries_;
};

struct PodPort {
    std::string pod;
    std::uint16_t port = 0;
};

// The first running and ready pod behind the service and the pod port its port leads to.
boost::asio::awaitable<Result<PodPort>> resolve_service_target(const KubeClient& client,
                                                               std::string namespace_,
                                                               std::string service,
                                                               std::uint16_t port);

// Accepts connections until aborted or accepting fails; each goes through its own tunnel.
boost::asio::awaitable<void> forward_accept_loop(Listener listener, ForwardTarget target);

// A listener on 127.0.0.1 at `port` (0: any free port).
Result<Listener> open_local_listener(boost::asio::any_io_executor executor, std::uint16_t port);

// Starts a forward and enters it in the runtime's table.
boost::asio::awaitable<Result<PortForwardInfo>>
start_port_forward(ClusterRuntime& runtime, const clusters::ClusterRegistry& registry,
                   const kubeconfig::KubeconfigStore& store, ForwardStart request,
                   boost::asio::any_io_executor executor);

} // namespace velor::kube
