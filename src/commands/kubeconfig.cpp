// The bodies of the kubeconfig commands: the scan, and the import session's inspect, test and
// discard. None of them needs a signed-in user.
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "clusters/hooks.hpp"
#include "clusters/preferences_view.hpp"
#include "clusters/probe.hpp"
#include "clusters/registry.hpp"
#include "commands/register.hpp"
#include "kubeconfig/import_sessions.hpp"
#include "kubeconfig/scan.hpp"
#include "lib.hpp"
#include "platform/folders.hpp"
#include "preferences.hpp"

namespace velor::commands {

namespace {

using boost::asio::awaitable;

// The scan is given the home folder, the synced setting from preferences and the server URL of
// every registered cluster. A failure loading preferences or listing clusters ends the command
// before any file is read.
awaitable<BodyResult> kubeconfig_scan(CallContext& context) {
    const auto& registry = context.state<clusters::ClusterRegistry>();
    const auto& prefs = context.state<PreferencesStore>();
    // The lambda captures the registry and the store by reference. It runs only while this
    // coroutine awaits the blocking call.
    auto entries = co_await context.blocking([&]() -> Result<std::vector<kubeconfig::ScanEntry>> {
        VELOR_TRY(auto view, clusters::load_preferences_view(prefs));
        VELOR_TRY(auto list, clusters::list_clusters(registry));
        std::vector<std::string> servers;
        for (const auto& record : list)
            servers.push_back(record.server);
        return kubeconfig::scan_kubeconfig_files(platform::home_folder(), view.synced, servers);
    });
    if (!entries.ok())
        co_return std::move(entries).error();
    co_return BodyOutput::raw(kubeconfig::scan_entries_json(*entries));
}

awaitable<BodyResult> kubeconfig_inspect(CallContext& context) {
    auto& sessions = context.state<kubeconfig::ImportSessions>();
    // The source record has already been parsed by read_import_source, which is registered below
    // under "ImportSource".
    const auto& source = context.record<kubeconfig::ImportSource>("source");
    auto opened = co_await context.blocking(
        [&] { return kubeconfig::open_import_session(sessions, source); });
    if (!opened.ok())
        co_return std::move(opened).error();
    co_return BodyOutput::raw(std::move(opened).value());
}

// A copy of the session's context, taken under the sessions lock (never held across a wait).
Result<kubeconfig::UsableContext> copy_session_context(kubeconfig::ImportSessions& sessions,
                                                       std::string_view session_id,
                                                       std::string_view name) {
    // The sessions lock is held only for the lookup and the copy. The context is returned by value
    // so that the cluster test can await without holding the lock.
    std::lock_guard lock(sessions.lock());
    // An unknown session id or context name comes back as the error from the find helpers, and the
    // lock is released on that path too.
    VELOR_TRY(auto* session, kubeconfig::find_import_session(sessions, session_id));
    VELOR_TRY(const auto* usable, kubeconfig::find_session_context(*session, name));
    return *usable;
}

awaitable<BodyResult> kubeconfig_test(CallContext& context) {
    auto& sessions = context.state<kubeconfig::ImportSessions>();
    auto usable =
        copy_session_context(sessions, context.text("sessionId"), context.text("context"));
    if (!usable.ok())
        co_return std::move(usable).error();
    const auto& hooks = clusters::cluster_hooks(context.app());
    // The test runs on the copy, so discarding the session while it runs does not affect it.
    auto health = co_await clusters::test_cluster_context(hooks, std::move(usable).value());
    if (!health.ok())
        co_return std::move(health).error();
    co_return BodyOutput::raw(clusters::write_cluster_health(*health));
}

awaitable<BodyResult> kubeconfig_discard(CallContext& context) {
    // The result of the discard, if it has one, is not consulted; the body always answers with
    // empty output.
    kubeconfig::discard_import_session(context.state<kubeconfig::ImportSessions>(),
                                       context.text("sessionId"));
    co_return BodyOutput{};
}

} // namespace

void register_kubeconfig_bodies(Dispatcher& dispatcher) {
    // The record reader must be registered here so that kubeconfig_inspect can ask for its
    // "source" argument as an ImportSource.
    dispatcher.register_record<kubeconfig::ImportSource>("ImportSource",
                                                         kubeconfig::read_import_source);
    dispatcher.register_task("kubeconfig_scan", kubeconfig_scan);
    dispatcher.register_task("kubeconfig_inspect", kubeconfig_inspect);
    dispatcher.register_task("kubeconfig_test", kubeconfig_test);
    dispatcher.register_task("kubeconfig_discard", kubeconfig_discard);
}

} // namespace velor::commands
