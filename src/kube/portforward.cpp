/*
 * Forwards local TCP ports to pod ports through the pods' portforward subresource.
 * start_port_forward validates the request and resolves a service to a ready pod and target port.
 * It then opens a loopback listener and registers an accept-loop task with PortForwards. Each
 * accepted connection opens its own tunnel and copies bytes both ways, noting tunnel errors in a
 * shared ForwardNotes that list and get report as the last error. PortForwards keeps entries by id
 * under a mutex and ends one by aborting its task and shutting its listener down. A generation
 * counter raised by end_all makes a registration that began earlier fail.
 */
#include "kube/portforward.hpp"

#include <algorithm>
#include <memory>

#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/map_take.hpp"
#include "kube/logs.hpp"
#include "kube/pod_socket.hpp"
#include "kube/pool.hpp"
#include "kube/runtime.hpp"
#include "kube/target.hpp"
#include "logging.hpp"
#include "runtime/select.hpp"

namespace velor::kube {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view log_target = "velor_lib::commands::forwards";
// This is both the socket's connect timeout and the outer limit on opening a tunnel.
constexpr std::chrono::seconds tunnel_timeout{25};
// Each read takes at most this many bytes, so a frame carries at most 16385 bytes with its channel
// byte.
constexpr std::size_t copy_chunk = 16384;

using Socket = std::shared_ptr<tcp::socket>;

// Built outside the coroutines: GCC cannot keep a braced string literal in a coroutine frame.
QueryParams one_param(std::string key, std::string value) {
    return {{std::move(key), std::move(value)}};
}

PodSocketRequest tunnel_request(const std::string& namespace_, const std::string& pod,
                                std::uint16_t port, std::chrono::milliseconds ping_interval) {
    // One port per tunnel, so only channels 0 (data) and 1 (error) carry anything.
    return {resource_path("", "v1", "pods", namespace_, pod, "portforward"),
            one_param("ports", std::to_string(port)),
            {"v4.channel.k8s.io", "portforward.k8s.io"},
            tunnel_timeout,
            ping_interval};
}

// Aborts the tasks it holds when the frame that owns it goes away.
struct TaskSet {
    std::vector<runtime::Task> tasks;
    TaskSet() = default;
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    // When the owning coroutine frame is destroyed, for instance because its task was aborted, its
    // child tasks are aborted with it.
    ~TaskSet() {
        for (const auto& task : tasks)
            task.abort();
    }
    void add(runtime::Task task) {
        // Finished tasks are dropped before each add, so a long-lived accept loop does not grow
        // the vector with every connection it has served.
        std::erase_if(tasks, [](const runtime::Task& t) { return t.is_finished(); });
        tasks.push_back(std::move(task));
    }
};

void close_local(const Socket& local) {
    // Errors are ignored because the socket may already be shut down or closed by the other
    // direction.
    boost::system::error_code ignored;
    local->shutdown(tcp::socket::shutdown_both, ignored);
    local->close(ignored);
}

// Local bytes into the tunnel's data channel. The channel protocol has no end of stream of
// its own, so the end of the local side (or a failure) closes the tunnel, which closes the
// pod side's connection.
asio::awaitable<void> copy_to_tunnel(Socket local, net::WebSocket tunnel) {
    std::string buffer(copy_chunk, '\0');
    for (;;) {
        boost::system::error_code ec;
        // End of the local stream arrives as an error code here, which leads to closing the tunnel
        // below.
        auto n = co_await local->async_read_some(asio::buffer(buffer),
                                                 asio::redirect_error(asio::use_awaitable, ec));
        bool sent = false;
        if (!ec) {
            std::string frame = channel_frame(0, {buffer.data(), n});
            sent = (co_await tunnel.send_binary(std::move(frame))).ok();
        }
        if (!sent) {
            std::string reason;
            (void)co_await tunnel.close(1000, std::move(reason));
            co_return;
        }
    }
}

// The tunnel's data channel into the local connection, without the port prefix each channel
// starts with. Ends at the tunnel's end (then the local sending side is shut down) or at an
// error the tunnel reports (then the local connection is closed and the error noted).
asio::awaitable<void> copy_from_tunnel(net::WebSocket tunnel, Socket local,
                                       std::shared_ptr<ForwardNotes> notes) {
    // Each channel's first two bytes carry the port number and are dropped, counted per channel.
    // If a prefix arrives split across messages, for example one byte per message, the remaining
    // count carries the skip into the next message.
    std::size_t prefix_left[2] = {2, 2};
    for (;;) {
        auto message = co_await tunnel.receive();
        // A receive error, or an empty result meaning the tunnel has ended, stops copying.
        if (!message.ok() || !message.value())
            break;
        std::string_view data = message.value()->data;
        if (data.empty())
            continue;
        const auto channel = static_cast<unsigned char>(data[0]);
        data.remove_prefix(1);
        // Channels other than data (0) and error (1) are ignored.
        if (channel > 1)
            continue;
        auto skip = std::min(prefix_left[channel], data.size());
        prefix_left[channel] -= skip;
        data.remove_prefix(skip);
        if (data.empty())
            continue;
        if (channel == 1) { // the pod port could not be reached
            // The error channel's text becomes the forward's last error, which list and get
            // report.
            if (notes)
                notes->note_error(std::string(data));
            close_local(local);
            std::string reason;
            (void)co_await tunnel.close(1000, std::move(reason));
            co_return;
        }
        boost::system::error_code ec;
        co_await asio::async_write(*local, asio::buffer(data.data(), data.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            close_local(local);
            co_return;
        }
    }
    // Only the sending side is shut down, so the local peer sees end of data while copy_to_tunnel
    // keeps reading until the local side ends.
    boost::system::error_code ignored;
    local->shutdown(tcp::socket::shutdown_send, ignored);
}

// The user's words for a tunnel that could not be opened, with the cluster's own reason.
std::string tunnel_failure_text(const ClusterFailure& failure) {
    const auto error = classify_cluster_error(failure);
    const auto detail = error.detail().value_or("");
    // The cluster's detail, when present, is joined to the message with one space.
    return detail.empty() ? error.message() : error.message() + " " + detail;
}

asio::awaitable<void> forward_connection(ForwardTarget target, Socket local) {
    auto request = tunnel_request(target.namespace_, target.pod, target.port, target.ping_interval);
    // An empty optional means 25 s passed before the socket opened, and is reported as no answer.
    auto opened = co_await runtime::with_timeout(open_pod_socket(target.client, std::move(request)),
                                                 tunnel_timeout, runtime::system_clock());
    if (!opened || !opened->ok()) {
        if (target.notes)
            target.notes->note_error(opened ? tunnel_failure_text(opened->error())
                                            : std::string("The cluster did not answer in time."));
        close_local(local);
        co_return;
    }
    auto tunnel = std::move(*opened).value();
    // Declared here so that aborting this connection's task also aborts its upstream copy.
    TaskSet upstream;
    auto executor = co_await asio::this_coro::executor;
    upstream.add(runtime::Task::spawn(executor,
                                      [local, tunnel]() { return copy_to_tunnel(local, tunnel); }));
    co_await copy_from_tunnel(tunnel, local, target.notes);
    // The answer has ended; the request side ends with the local connection.
    (void)co_await upstream.tasks.front().join();
    // Both directions have finished by now, so the local socket is closed for good.
    close_local(local);
}

const AppError& forward_limit_error() {
    // Built once and returned by reference; each caller copies it into its own result.
    static const AppError error =
        AppError::make(ErrorCode::invalid_input, "Too many port forwards are open.")
            .with_hint("Stop some of them first.");
    return error;
}

// The pod port a service port's target port names on the chosen pod.
Result<std::uint16_t> target_port(const nlohmann::json& service_port, const nlohmann::json& pod) {
    // A numeric targetPort is used as is, a named one is looked up among the pod's container
    // ports, and no targetPort means the service port itself. Example: targetPort "http" with a
    // container port named http on 8080 gives 8080.
    auto target = service_port.find("targetPort");
    std::int64_t number = service_port.value("port", 0);
    if (target != service_port.end() && target->is_number_integer()) {
        number = target->get<std::int64_t>();
    } else if (target != service_port.end() && target->is_string()) {
        const auto name = target->get<std::string>();
        std::optional<std::int64_t> found;
        const auto containers = pod.value("/spec/containers"_json_pointer, nlohmann::json::array());
        for (const auto& container : containers) {
            for (const auto& p : container.value("ports", nlohmann::json::array()))
                if (p.value("name", "") == name) {
                    // A matching port with no containerPort gives -1, which the range check below
                    // rejects.
                    found = p.value("containerPort", std::int64_t{-1});
                    break;
                }
            if (found)
                break;
        }
        if (!found)
            return AppError::make(ErrorCode::not_found,
                                  "The service's target port name is not on the pod.")
                .with_detail(name);
        number = *found;
    }
    if (number < 0 || number > 65535)
        return internal_error("port out of range");
    return static_cast<std::uint16_t>(number);
}

bool running_and_ready(const nlohmann::json& pod) {
    // A pod counts only when its phase is Running and it has a Ready condition whose status is
    // "True".
    const auto status = pod.value("status", nlohmann::json::object());
    if (status.value("phase", "") != "Running")
        return false;
    for (const auto& condition : status.value("conditions", nlohmann::json::array()))
        if (condition.value("type", "") == "Ready" && condition.value("status", "") == "True")
            return true;
    return false;
}

} // namespace

std::string_view forward_kind_name(ForwardKind kind) {
    return kind == ForwardKind::pod ? "pod" : "service";
}

std::optional<ForwardKind> forward_kind_from_name(std::string_view name) {
    if (name == "pod")
        return ForwardKind::pod;
    if (name == "service")
        return ForwardKind::service;
    return std::nullopt;
}

nlohmann::ordered_json forward_info_json(const PortForwardInfo& info) {
    nlohmann::ordered_json out;
    out["id"] = info.id;
    out["clusterId"] = info.cluster_id;
    out["namespace"] = info.namespace_;
    out["target"] = info.target;
    out["pod"] = info.pod;
    out["remotePort"] = info.remote_port;
    out["localPort"] = info.local_port;
    out["saved"] = info.saved;
    out["https"] = info.https;
    if (info.last_error)
        out["lastError"] = *info.last_error;
    return out;
}

PortForwardInfo PortForwards::Entry::current() const {
    PortForwardInfo out = info;
    if (notes)
        out.last_error = notes->last_error();
    return out;
}

void PortForwards::prune_locked() {
    // Entries whose accept loop has finished are dropped whenever capacity is checked, the list is
    // read or a saved forward is looked up.
    std::erase_if(entries_, [](const auto& item) { return item.second.task.is_finished(); });
}

Status PortForwards::check_capacity() {
    std::lock_guard lock(mutex_);
    prune_locked();
    if (entries_.size() >= limit)
        return forward_limit_error();
    return ok_status();
}

void PortForwards::end_entry(Entry& entry) {
    entry.task.abort();
    // The accept loop and this entry hold the listener, so its descriptor is still open here;
    // shutting it down makes the pending accept fail and frees the port now.
    if (entry.listener && entry.listener->is_open())
        ::shutdown(entry.listener->native_handle(), SHUT_RDWR);
}

Result<PortForwardInfo> PortForwards::register_forward(std::uint64_t generation,
                                                       PortForwardInfo info, runtime::Task task,
                                                       Listener listener,
                                                       std::shared_ptr<ForwardNotes> notes) {
    Entry entry{info, std::move(task), std::move(listener), std::move(notes)};
    {
        std::lock_guard lock(mutex_);
        // end_all raises the generation before taking the entries. So a registration either lands
        // before the swap and is ended there, or sees a new generation and is refused.
        if (generation_.load() == generation) {
            // Ids start at 1 and increase, and the returned info carries the assigned id.
            entry.info.id = info.id = ++counter_;
            entries_.emplace(info.id, std::move(entry));
            return info;
        }
    }
    // Runs outside the lock: the refused forward's task is aborted and its port freed.
    end_entry(entry);
    return AppError::make(ErrorCode::not_found, "The view that started this port forward is gone.");
}

std::vector<PortForwardInfo> PortForwards::list() {
    std::lock_guard lock(mutex_);
    prune_locked();
    std::vector<PortForwardInfo> out;
    for (const auto& [id, entry] : entries_)
        out.push_back(entry.current());
    return out;
}

std::optional<PortForwardInfo> PortForwards::get(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end())
        return std::nullopt;
    return it->second.current();
}

std::optional<PortForwardInfo> PortForwards::find_by_saved(std::string_view saved) {
    // An empty saved name matches nothing, so forwards that were never saved are not found.
    if (saved.empty())
        return std::nullopt;
    std::lock_guard lock(mutex_);
    prune_locked();
    for (const auto& [id, entry] : entries_)
        if (entry.info.saved == saved)
            return entry.current();
    return std::nullopt;
}

void PortForwards::stop(std::uint32_t id) {
    std::optional<Entry> taken;
    {
        std::lock_guard lock(mutex_);
        // The entry is removed under the lock and ended after the lock is released.
        taken = common::take_entry(entries_, id);
    }
    if (taken)
        end_entry(*taken);
}

void PortForwards::set_https(std::uint32_t id, bool https) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end())
        it->second.info.https = https;
}

void PortForwards::set_saved(std::uint32_t id, std::string saved) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end())
        it->second.info.saved = std::move(saved);
}

void PortForwards::end_all() {
    // Raised before the entries are taken, so a start that read the old generation cannot register
    // afterwards.
    ++generation_;
    std::map<std::uint32_t, Entry> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(entries_);
    }
    for (auto& [id, entry] : taken)
        end_entry(entry);
}

void PortForwards::end_cluster(std::string_view cluster_id) {
    std::vector<Entry> taken;
    {
        std::lock_guard lock(mutex_);
        taken = common::take_entries_if(
            entries_, [&](const Entry& entry) { return entry.info.cluster_id == cluster_id; });
    }
    for (auto& entry : taken)
        end_entry(entry);
}

asio::awaitable<Result<PodPort>> resolve_service_target(const KubeClient& client,
                                                        std::string namespace_, std::string service,
                                                        std::uint16_t port) {
    std::string service_path = resource_path("", "v1", "services", namespace_, service);
    VELOR_CO_TRY(auto object, classify(co_await client.get(std::move(service_path))));
    const auto spec = object.value("spec", nlohmann::json::object());
    const auto selector = spec.value("selector", nlohmann::json::object());
    // Without a selector there is no way to find the service's pods.
    if (!selector.is_object() || selector.empty())
        co_return AppError::make(ErrorCode::invalid_input, "This service has no pod selector.")
            .with_hint("Forward to a pod directly.");
    std::optional<nlohmann::json> service_port;
    // The requested port is matched against each service port's "port" field; a missing field
    // reads as -1 and never matches.
    for (const auto& p : spec.value("ports", nlohmann::json::array()))
        if (p.value("port", -1) == port) {
            service_port = p;
            break;
        }
    if (!service_port)
        co_return AppError::make(ErrorCode::not_found, "The service has no such port.");
    std::string labels;
    // Example: selector {app: web, tier: front} gives "app=web,tier=front"; non-string values are
    // written as JSON.
    for (const auto& [key, value] : selector.items()) // nlohmann::json keeps keys sorted
        labels += (labels.empty() ? "" : ",") + key + "=" +
                  (value.is_string() ? value.get<std::string>() : value.dump());
    std::string pods_path = resource_path("", "v1", "pods", namespace_);
    QueryParams by_labels = one_param("labelSelector", labels);
    VELOR_CO_TRY(auto pods,
                 classify(co_await client.get(std::move(pods_path), std::move(by_labels))));
    // The first running, ready pod in list order is chosen. A target-port error on that pod ends
    // the search instead of trying the next pod.
    for (const auto& pod : pods.value("items", nlohmann::json::array())) {
        if (!running_and_ready(pod))
            continue;
        VELOR_CO_TRY(auto pod_port, target_port(*service_port, pod));
        co_return PodPort{pod.value("/metadata/name"_json_pointer, std::string()), pod_port};
    }
    co_return AppError::make(ErrorCode::not_found, "No ready pod behind this service.")
        .with_hint("Check the pods of the service; a forward needs one that is running and ready.");
}

void ForwardNotes::note_error(std::string text) {
    std::lock_guard lock(mutex_);
    last_error_ = std::move(text);
}

std::optional<std::string> ForwardNotes::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

asio::awaitable<void> forward_accept_loop(Listener listener, ForwardTarget target) {
    TaskSet connections;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto local = std::make_shared<tcp::socket>(listener->get_executor());
        boost::system::error_code ec;
        co_await listener->async_accept(*local, asio::redirect_error(asio::use_awaitable, ec));
        // The accept fails once end_entry shuts the listener down; returning destroys the task
        // set, which aborts every open connection.
        if (ec)
            co_return;
        connections.add(runtime::Task::spawn(
            executor, [target, local]() { return forward_connection(target, local); }));
    }
}

Result<Listener> open_local_listener(asio::any_io_executor executor, std::uint16_t port) {
    auto listener = std::make_shared<tcp::acceptor>(executor);
    boost::system::error_code ec;
    // Bound to loopback only. Port 0 lets the system choose a free port, which start_port_forward
    // reads back.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    listener->open(endpoint.protocol(), ec);
    if (!ec)
        listener->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        listener->bind(endpoint, ec);
    if (!ec)
        listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return AppError::make(ErrorCode::io, "Local port " + std::to_string(port) + " is not free.")
            .with_hint("Choose another local port, or leave it empty for a free one.")
            .with_detail(ec.message());
    return listener;
}

asio::awaitable<Result<PortForwardInfo>>
start_port_forward(ClusterRuntime& runtime, const clusters::ClusterRegistry& registry,
                   const kubeconfig::KubeconfigStore& store, ForwardStart request,
                   asio::any_io_executor executor) {
    // This is the remote port; a local port of 0 is allowed and means any free port.
    if (request.port == 0)
        co_return AppError::make(ErrorCode::invalid_input, "Choose a port.");
    VELOR_CO_TRY(auto connected,
                 co_await stream_client_for_cluster(runtime, registry, store, request.cluster_id));
    PortForwardInfo info;
    info.cluster_id = request.cluster_id;
    info.namespace_ = request.namespace_;
    info.saved = request.saved;
    info.https = request.https;
    if (request.kind == ForwardKind::service) {
        const std::string namespaces[] = {request.namespace_};
        VELOR_CO_CHECK(validate_namespaces(namespaces));
        VELOR_CO_CHECK(validate_object_name(request.name));
        VELOR_CO_TRY(auto resolved,
                     co_await resolve_service_target(connected.client, request.namespace_,
                                                     request.name, request.port));
        info.target = "service/" + request.name;
        info.pod = resolved.pod;
        info.remote_port = resolved.port;
    } else {
        VELOR_CO_CHECK(check_pod_and_container(request.namespace_, request.name, std::nullopt));
        info.target = "pod/" + request.name;
        info.pod = request.name;
        info.remote_port = request.port;
    }
    auto& forwards = runtime.port_forwards();
    // Read before the slow steps below; if end_all runs meanwhile, register_forward refuses and
    // ends this forward.
    const auto generation = forwards.generation();
    VELOR_CO_CHECK(forwards.check_capacity());
    VELOR_CO_TRY(auto listener, open_local_listener(executor, request.local_port));
    boost::system::error_code ec;
    auto local = listener->local_endpoint(ec);
    if (ec)
        co_return from_io_error_internal(ec);
    // The real bound port, so a requested 0 is reported as the port the system chose.
    info.local_port = local.port();
    std::string pod_path = resource_path("", "v1", "pods", info.namespace_, info.pod);
    // The pod is fetched once here, so a missing pod fails the start instead of each later
    // connection.
    VELOR_CO_CHECK(classify(co_await connected.client.get(std::move(pod_path))));
    auto notes = std::make_shared<ForwardNotes>();
    ForwardTarget target{connected.client, info.namespace_, info.pod,
                         info.remote_port, notes,           runtime.stream_ping_interval()};
    // Spawned before registration; if registration is refused, end_entry aborts it and shuts its
    // listener.
    auto task = runtime::Task::spawn(
        executor, [listener, target]() mutable { return forward_accept_loop(listener, target); });
    VELOR_CO_TRY(auto registered, forwards.register_forward(generation, std::move(info),
                                                            std::move(task), listener, notes));
    log::info(log_target, "port forward started",
              {{"port", std::to_string(registered.local_port)}});
    co_return registered;
}

} // namespace velor::kube
