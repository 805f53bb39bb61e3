// Command bodies: live lists and resource windows. Opening one takes a client from the
// standard pool to resolve the kind, a client from the watch pool for the shared watch, and an
// entry of the live-list table whose task streams the events; the other commands reach an
// entry through the table only.
#include <boost/asio/awaitable.hpp>

#include "commands/cluster_calls.hpp"
#include "commands/register.hpp"
#include "kube/live_list.hpp"
#include "kube/live_table.hpp"
#include "kube/pool.hpp"
#include "kube/runtime.hpp"
#include "kube/shared.hpp"
#include "kube/target.hpp"
#include "kube/window/records.hpp"
#include "kube/window/stream.hpp"
#include "lib.hpp"
#include "session_hooks.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;
using kube::window::RowsRequest;
using kube::window::WindowInput;

// The steps every opener shares: namespaces, the resolved target, the shared watch; the
// source of its events.
awaitable<Result<kube::EventSource>>
open_watch(CallContext& context,
           const std::function<Status(const kube::WatchTarget&)>& check_target) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    const auto& id = context.text("id");
    const auto& target = context.record<kube::WatchTarget>("target");
    const auto& namespaces = context.texts("namespaces");
    // The namespaces and the caller's check of the unresolved target come before any client is
    // taken, so a rejected request never touches either pool.
    VELOR_CO_CHECK(kube::validate_namespaces(namespaces));
    VELOR_CO_CHECK(check_target(target));
    kube::WatchTarget resolved;
    {
        VELOR_CO_TRY(auto connected, co_await standard_client(context));
        // The kind is resolved through the runtime's discovery for this cluster id, using the
        // standard client.
        VELOR_CO_TRY(resolved, co_await kube::resolve_target(runtime.discovery(), id,
                                                             connected.client, target));
    }
    VELOR_CO_TRY(auto watching, co_await watch_client(context));
    // The subscription joins the shared watch for this cluster, resolved target and namespace
    // list, and runs on the runtime executor.
    auto subscription =
        kube::join_shared_watch(runtime.shared_watches(), context.runtime().executor(), id,
                                watching.client, resolved, namespaces);
    co_return kube::subscription_source(std::move(subscription));
}

awaitable<BodyResult> resource_watch(CallContext& context) {
    // Plain lists accept any target, so the only checks are the ones inside open_watch.
    const std::function<Status(const kube::WatchTarget&)> no_check = [](const kube::WatchTarget&) {
        return Status{};
    };
    VELOR_CO_TRY(auto source, co_await open_watch(context, no_check));
    auto& table = context.state<kube::ClusterRuntime>().live_lists();
    auto executor = context.runtime().executor();
    const auto& channel = context.channel("onEvent");
    // The table calls this factory to build the new entry, and the number passed to the factory is
    // not used. The task is spawned inside the factory, so it exists only when the table accepts
    // the entry.
    auto id = table.insert([&](std::uint32_t) {
        kube::Subscription entry;
        // The task owns copies of the event source and the onEvent channel, plus the entry's
        // acknowledged member. Its sink is built from the channel and the task's abort token.
        entry.task = runtime::Task::spawn(
            executor, [source, channel,
                       ack = entry.acknowledged](runtime::AbortToken token) mutable {
                return kube::run_list_watch(std::move(source),
                                            channel_sink(std::move(channel), std::move(token)),
                                            std::move(ack));
            });
        return entry;
    });
    // If the table refuses the insert, the task is never started and the error is returned.
    // Otherwise the reply is the new subscription number as JSON.
    if (!id.ok())
        co_return std::move(id).error();
    co_return BodyOutput(nlohmann::json(*id));
}

awaitable<BodyResult> resource_watch_ack(CallContext& context) {
    auto& table = context.state<kube::ClusterRuntime>().live_lists();
    // The subscription and sequence numbers go straight to the table. The body always replies with
    // empty output.
    table.acknowledge(context.u32("subscription"), context.u32("seq"));
    co_return BodyOutput();
}

awaitable<BodyResult> resource_watch_idle(CallContext& context) {
    auto& table = context.state<kube::ClusterRuntime>().live_lists();
    // The reply is whatever mark_idle returns for the subscription and flag, written as JSON.
    co_return BodyOutput(table.mark_idle(context.u32("subscription"), context.boolean("idle")));
}

awaitable<BodyResult> resource_unwatch(CallContext& context) {
    // Removal goes through the table by number, and the reply is empty whether or not the entry
    // existed.
    context.state<kube::ClusterRuntime>().live_lists().remove(context.u32("subscription"));
    co_return BodyOutput();
}

// The receivers a window task takes over when it starts.
struct WindowReceivers {
    runtime::WatchReceiver<WindowInput> input;
    runtime::QueueReceiver<RowsRequest> rows;
};

awaitable<BodyResult> resource_window_watch(CallContext& context) {
    // kind is set by pick_kind while open_watch runs. A successful open_watch therefore leaves
    // kind pointing at a window kind, because a null kind makes the check fail first.
    const kube::window::WindowKind* kind = nullptr;
    const std::function<Status(const kube::WatchTarget&)> pick_kind =
        [&](const kube::WatchTarget& target) -> Status {
        kind = kube::window::window_kind_for(target);
        if (!kind)
            return kube::window::no_windowed_list();
        return {};
    };
    VELOR_CO_TRY(auto source, co_await open_watch(context, pick_kind));
    // The first view and context become the initial value of the watched input. The task gets a
    // copy of them too.
    WindowInput initial{context.record<kube::window::WindowView>("view"),
                        context.record<kube::window::WindowContext>("context")};
    // The rows queue is bounded by rows_queue_capacity. Its first half is the sender and its
    // second half is the receiver.
    auto queue = runtime::bounded_queue<RowsRequest>(kube::window::rows_queue_capacity);
    // The entry's window member holds the channels, and the view, context and rows commands reach
    // them through the table. The receivers are subscribed from those same channels before the
    // task exists.
    auto channels = std::make_shared<kube::WindowChannels>(
        kube::WindowChannels{runtime::WatchSender<WindowInput>(initial), std::move(queue.first)});
    auto receivers = std::make_shared<WindowReceivers>(
        WindowReceivers{channels->input.subscribe(), std::move(queue.second)});

    auto& table = context.state<kube::ClusterRuntime>().live_lists();
    auto executor = context.runtime().executor();
    const auto& channel = context.channel("onEvent");
    auto id = table.insert([&](std::uint32_t) {
        kube::Subscription entry;
        entry.window = channels;
        // The task captures the kind pointer, the initial input, the source, the channel, the
        // acknowledged member and the shared receivers. kind must stay valid for the task's life.
        entry.task = runtime::Task::spawn(executor, [kind, initial, source, channel,
                                                     ack = entry.acknowledged,
                                                     receivers](runtime::AbortToken token) mutable {
            return kube::window::window_task(*kind, std::move(initial), std::move(source),
                                             channel_sink(std::move(channel), std::move(token)),
                                             std::move(ack), std::move(receivers->input),
                                             std::move(receivers->rows));
        });
        return entry;
    });
    if (!id.ok())
        co_return std::move(id).error();
    co_return BodyOutput(nlohmann::json(*id));
}

awaitable<BodyResult> resource_window_view(CallContext& context) {
    auto& table = context.state<kube::ClusterRuntime>().live_lists();
    // A missing subscription, or one without window channels, answers false instead of an error.
    auto channels = kube::find_window_channels(table, context.u32("subscription"));
    if (!channels)
        co_return BodyOutput(false);
    const auto& view = context.record<kube::window::WindowView>("view");
    // Only the view part of the watched input is replaced, and the context is kept. The window
    // task learns of the change through its input receiver.
    channels->input.modify([&](WindowInput& input) { input.view = view; });
    co_return BodyOutput(true);
}

awaitable<BodyResult> resource_window_context(CallContext& context) {
    auto& table = context.state<kube::ClusterRuntime>().live_lists();
    auto channels = kube::find_window_channels(table, context.u32("subscription"));
    if (!channels)
        co_return BodyOutput(false);
    const auto& window_context = context.record<kube::window::WindowContext>("context");
    // Only the context part is replaced, and the view already set is kept.
    channels->input.modify([&](WindowInput& input) { input.context = window_context; });
    co_return BodyOutput(true);
}

// Every way the rows request can fail is reported with this same invalid_input error.
AppError list_not_open() {
    return AppError::make(ErrorCode::invalid_input, "The list is no longer open.");
}

awaitable<BodyResult> resource_window_rows(CallContext& context) {
    auto& table = context.state<kube::ClusterRuntime>().live_lists();
    auto channels = kube::find_window_channels(table, context.u32("subscription"));
    if (!channels)
        co_return list_not_open();
    // The oneshot's sender travels inside the request, and the window task answers the page
    // through it. The receiver stays here.
    auto reply = runtime::oneshot<kube::window::RowsPage>();
    // The offset and limit are passed on unchanged; this body does not check their range.
    RowsRequest request{context.u32("offset"), context.u32("limit"), std::move(reply.first)};
    auto rows = std::move(channels->rows);
    channels.reset(); // only the rows sender is needed while waiting
    auto sending = rows.send(std::move(request));
    // Sending waits for room in the bounded queue. A false result means the request was not queued
    // and is reported as the list no longer being open.
    bool queued = co_await std::move(sending);
    if (!queued)
        co_return list_not_open();
    auto receiving = reply.second.recv();
    // An empty result means no page arrived on the reply channel, and it is reported the same way.
    auto page = co_await std::move(receiving);
    if (!page)
        co_return list_not_open();
    co_return BodyOutput::raw(kube::window::write_rows_page(*page));
}

} // namespace

void register_live_bodies(Dispatcher& dispatcher) {
    // Both record readers must be registered before the window commands that ask for "view" and
    // "context" arrays.
    dispatcher.register_record<kube::window::WindowView>("WindowView",
                                                         kube::window::read_window_view);
    dispatcher.register_record<kube::window::WindowContext>("WindowContext",
                                                            kube::window::read_window_context);
    dispatcher.register_task("resource_watch", resource_watch);
    dispatcher.register_task("resource_watch_ack", resource_watch_ack);
    dispatcher.register_task("resource_watch_idle", resource_watch_idle);
    dispatcher.register_task("resource_unwatch", resource_unwatch);
    dispatcher.register_task("resource_window_watch", resource_window_watch);
    dispatcher.register_task("resource_window_view", resource_window_view);
    dispatcher.register_task("resource_window_context", resource_window_context);
    dispatcher.register_task("resource_window_rows", resource_window_rows);

    // A page that loads again leaves every list, window and log stream of the old page.
    App& app = dispatcher.app();
    // The hook captures the App by reference. It stops entries only when a ClusterRuntime state
    // exists, and does nothing otherwise.
    session_hooks(app).on_reload(SessionHooks::Reload::live_lists, [&app] {
        if (auto runtime = app.state<kube::ClusterRuntime>())
            runtime->live_lists().stop_all();
    });
}

} // namespace velor::commands
