// Command bodies: port forwards (start, list, stop, open, the remembered list, edit, resume,
// remove). Every forward the user starts is remembered in port-forwards.json.
#include <algorithm>

#include <boost/asio/awaitable.hpp>

#include "clusters/registry.hpp"
#include "commands/register.hpp"
#include "common/json_write.hpp"
#include "kube/portforward.hpp"
#include "kube/runtime.hpp"
#include "kube/saved_forwards.hpp"
#include "kubeconfig/store.hpp"
#include "lib.hpp"
#include "logging.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;

constexpr std::string_view log_target = "velor_lib::commands::forwards";

// This is shared by new starts and resumes. It gathers the three states that start_port_forward
// needs and passes the request through unchanged.
awaitable<Result<kube::PortForwardInfo>> start_forward(CallContext& context,
                                                       kube::ForwardStart request) {
    // Named: GCC 12 destroys temporaries passed to a co_awaited call twice.
    auto executor = context.runtime().executor();
    co_return co_await kube::start_port_forward(
        context.state<kube::ClusterRuntime>(), context.state<clusters::ClusterRegistry>(),
        context.state<kubeconfig::KubeconfigStore>(), std::move(request), executor);
}

// Writing the reply through the ordered writer keeps the key order of forward_info_json. The text
// is sent raw, so it is not re-serialised.
BodyOutput info_output(const kube::PortForwardInfo& info) {
    return BodyOutput::raw(common::write_compact(kube::forward_info_json(info)));
}

// The id field is left empty. saved_forward_matches compares entries against this form, and the
// entry returned by remember supplies the id that is used afterwards.
kube::SavedForward as_saved(const kube::ForwardStart& start) {
    return {"",         start.cluster_id, start.namespace_, start.kind,
            start.name, start.port,       start.local_port, start.https};
}

// Starts the remembered entry unless a forward of it runs already.
awaitable<Result<kube::PortForwardInfo>> start_saved_forward(CallContext& context,
                                                             const std::string& entry_id) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    auto& saved = context.state<kube::SavedForwards>();
    // A forward already running for this entry is returned as it is, so resuming twice never
    // starts a second forward.
    if (auto running = runtime.port_forwards().find_by_saved(entry_id))
        co_return *running;
    VELOR_CO_TRY(auto entry, saved.find(entry_id));
    // The last field carries entry.id, which links the new forward to its remembered entry.
    // portforward_start passes an empty string there and links the forward afterwards.
    kube::ForwardStart request{entry.cluster_id, entry.namespace_, entry.kind,  entry.name,
                               entry.port,       entry.local_port, entry.https, entry.id};
    auto started = co_await start_forward(context, std::move(request));
    // The failure message is stored on the entry so that portforward_saved can show it. A
    // successful start clears any earlier message.
    if (!started.ok()) {
        saved.record_error(entry.id, started.error().message());
        co_return std::move(started).error();
    }
    saved.clear_error(entry.id);
    // If the forward came up on a different local port than the one remembered (for example 8080
    // remembered, 8081 bound), the entry is updated to the bound port. A failure of that update is
    // ignored.
    if (started->local_port != entry.local_port)
        (void)saved.update(entry.id, started->local_port, entry.https);
    co_return started;
}

awaitable<BodyResult> portforward_start(CallContext& context) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    auto& saved = context.state<kube::SavedForwards>();
    // An unknown kind name falls back to a pod forward and is not rejected.
    auto kind = kube::forward_kind_from_name(context.word("kind")).value_or(kube::ForwardKind::pod);
    kube::ForwardStart request{context.text("id"),
                               context.text("namespace"),
                               kind,
                               context.text("name"),
                               context.u16("port"),
                               context.u16("localPort"),
                               context.boolean("https"),
                               ""};
    // The remembered list is searched for an equal entry before anything starts, so repeating a
    // start reuses that entry.
    VELOR_CO_TRY(auto list, saved.load());
    const auto wanted = as_saved(request);
    auto match = std::find_if(list.begin(), list.end(), [&](const kube::SavedForward& entry) {
        return kube::saved_forward_matches(entry, wanted);
    });
    if (match != list.end()) {
        // When the matched entry is already running, a nonzero requested local port that differs
        // from the running one is refused. Otherwise the running forward is returned. For example,
        // running on 8080: a request for 9090 is refused, while a request for 0 or 8080 returns
        // the existing forward.
        if (auto running = runtime.port_forwards().find_by_saved(match->id)) {
            if (request.local_port != 0 && request.local_port != running->local_port)
                co_return AppError::make(ErrorCode::invalid_input,
                                         "This port is already forwarded on 127.0.0.1:" +
                                             std::to_string(running->local_port) + ".")
                    .with_hint("Change its local port with Edit on the Port Forwarding page.");
            co_return info_output(*running);
        }
    }
    VELOR_CO_TRY(auto info, co_await start_forward(context, request));
    // The entry is remembered with the local port actually bound, not the one requested.
    auto remembered_as = wanted;
    remembered_as.local_port = info.local_port;
    auto remembered = saved.remember(std::move(remembered_as));
    // A failure to remember does not fail the command, because the forward already runs. It is
    // only left unlinked, and a warning is logged.
    if (!remembered.ok()) {
        log::warn(log_target, "port forward not remembered",
                  {{"error", remembered.error().serialize_compact()}});
        co_return info_output(info);
    }
    // Both the runtime forward and the reply are linked to the new entry id.
    runtime.port_forwards().set_saved(info.id, remembered->id);
    info.saved = remembered->id;
    co_return info_output(info);
}

BodyResult portforward_list(CallContext& context) {
    auto list = context.state<kube::ClusterRuntime>().port_forwards().list();
    // Sorting by id gives the list a stable order between calls.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    auto out = common::OrderedJson::array();
    for (const auto& info : list)
        out.push_back(kube::forward_info_json(info));
    return BodyOutput::raw(common::write_compact(out));
}

BodyResult portforward_stop(CallContext& context) {
    context.state<kube::ClusterRuntime>().port_forwards().stop(context.u32("forward"));
    return BodyOutput();
}

BodyResult portforward_open(CallContext& context) {
    auto info = context.state<kube::ClusterRuntime>().port_forwards().get(context.u32("forward"));
    if (!info)
        return AppError::make(ErrorCode::not_found, "This port forward has stopped.");
    const std::string address = std::string(info->https ? "https" : "http") +
                                "://127.0.0.1:" + std::to_string(info->local_port) + "/";
    // open_external returns failure text when opening fails. That text becomes the error's detail.
    if (auto failure = context.shell().open_external(address))
        return AppError::make(ErrorCode::io, "The browser could not be opened.")
            .with_detail(*failure);
    return BodyOutput();
}

BodyResult portforward_saved(CallContext& context) {
    auto& runtime = context.state<kube::ClusterRuntime>();
    auto& saved = context.state<kube::SavedForwards>();
    VELOR_TRY(auto all, saved.load());
    auto out = common::OrderedJson::array();
    for (const auto& entry : saved.for_cluster(all, context.text("id"))) {
        common::OrderedJson item;
        item["saved"] = kube::saved_forward_json(entry);
        auto running = runtime.port_forwards().find_by_saved(entry.id);
        // running and error become JSON null when absent, so every item has all three keys.
        item["running"] = running ? kube::forward_info_json(*running) : common::OrderedJson();
        auto error = saved.error_of(entry.id);
        item["error"] = error ? common::OrderedJson(*error) : common::OrderedJson();
        out.push_back(std::move(item));
    }
    return BodyOutput::raw(common::write_compact(out));
}

awaitable<BodyResult> portforward_edit(CallContext& context) {
    auto& forwards = context.state<kube::ClusterRuntime>().port_forwards();
    auto& saved = context.state<kube::SavedForwards>();
    const std::string entry_id = context.text("entry");
    const auto local_port = context.u16("localPort");
    const bool https = context.boolean("https");
    // The entry is read before it is updated, so its previous local port is still available for
    // the restart decision below.
    VELOR_CO_TRY(auto entry, saved.find(entry_id));
    auto running = forwards.find_by_saved(entry_id);
    // The entry is saved first. For a forward that is not running, this is the whole effect.
    VELOR_CO_CHECK(saved.update(entry_id, local_port, https));
    if (!running)
        co_return BodyOutput();
    // The forward restarts only when the requested port differs from the running one. A request
    // for 0 does not restart it while it still runs on the entry's previous port. For example,
    // running 8080 with entry 8080: a request for 9090 restarts, and a request for 0 does not.
    // Running 51000 with entry 0 and a request for 0 restarts.
    const bool restart = local_port != running->local_port &&
                         (local_port != 0 || running->local_port != entry.local_port);
    if (restart) {
        // The old forward must stop first. Otherwise start_saved_forward would find it through
        // find_by_saved and return it instead of starting anew.
        forwards.stop(running->id);
        VELOR_CO_TRY(auto info, co_await start_saved_forward(context, entry_id));
        co_return info_output(info);
    }
    // Without a restart, only the https flag changes on the running forward. The entry is saved
    // again with the running port, which replaces a requested 0.
    forwards.set_https(running->id, https);
    (void)saved.update(entry_id, running->local_port, https);
    // The forward is read again and may have stopped in the meantime; in that case the reply is
    // null.
    auto current = forwards.get(running->id);
    if (!current)
        co_return BodyOutput();
    co_return info_output(*current);
}

awaitable<BodyResult> portforward_resume(CallContext& context) {
    VELOR_CO_TRY(auto info, co_await start_saved_forward(context, context.text("entry")));
    co_return info_output(info);
}

BodyResult portforward_remove(CallContext& context) {
    auto& forwards = context.state<kube::ClusterRuntime>().port_forwards();
    const auto& ids = context.texts("entries");
    // Running forwards of the listed entries are stopped before the entries are forgotten. Ids
    // that have no running forward are simply skipped.
    for (const auto& id : ids)
        if (auto running = forwards.find_by_saved(id))
            forwards.stop(running->id);
    VELOR_CHECK(context.state<kube::SavedForwards>().forget(ids));
    return BodyOutput();
}

} // namespace

void register_forward_bodies(Dispatcher& dispatcher) {
    dispatcher.register_task("portforward_start", portforward_start);
    dispatcher.register_sync("portforward_list", portforward_list);
    dispatcher.register_sync("portforward_stop", portforward_stop);
    dispatcher.register_sync("portforward_open", portforward_open);
    dispatcher.register_sync("portforward_saved", portforward_saved);
    dispatcher.register_task("portforward_edit", portforward_edit);
    dispatcher.register_task("portforward_resume", portforward_resume);
    dispatcher.register_sync("portforward_remove", portforward_remove);
}

} // namespace velor::commands
