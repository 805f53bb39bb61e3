/*
 * Builds and runs the application core. App keeps one shared state per type, and the first state
 * managed for a type is the one kept. setup_app starts logging, resolves the folders, then
 * setup_states creates the stores, installs hooks and publishes the process-wide handle.
 * Dispatcher finds commands through a collision-free hash index built once from the command table.
 * It holds one replaceable body per command, and invoke runs sync commands inline and spawns the
 * others on the runtime's executor. Both paths build a CallContext from states and arguments and
 * turn every outcome, thrown exceptions included, into one CallResult passed to the reply.
 * make_dispatcher registers the bodies before the dispatcher is handed out.
 */
#include "lib.hpp"

#include <exception>
#include <stdexcept>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "account.hpp"
#include "argocd/store.hpp"
#include "audit/shipper.hpp"
#include "audit_log.hpp"
#include "audit_sink.hpp"
#include "clusters/hooks.hpp"
#include "clusters/registry.hpp"
#include "clusters/reset.hpp"
#include "commands/register.hpp"
#include "diagnostics/setup.hpp"
#include "health/settings.hpp"
#include "helm_repos.hpp"
#include "kube/helm_cli.hpp"
#include "kube/registry_hooks.hpp"
#include "kube/runtime.hpp"
#include "kube/saved_forwards.hpp"
#include "kube/scale_memory.hpp"
#include "kubeconfig/import_sessions.hpp"
#include "kubeconfig/store.hpp"
#include "logging.hpp"
#include "logstore/settings.hpp"
#include "logstore/setup.hpp"
#include "logstore/state.hpp"
#include "monitoring/state.hpp"
#include "news/helm_releases.hpp"
#include "news/store.hpp"
#include "notes.hpp"
#include "platform/folders.hpp"
#include "platform/secret_store.hpp"
#include "preferences.hpp"
#include "session_hooks.hpp"
#include "session_setup.hpp"

namespace velor {

namespace fs = std::filesystem;
using commands::CallContext;
using commands::CommandSpec;
using commands::RunMode;

// ---- application handle ------------------------------------------------------------------

App::App(runtime::Runtime& runtime, std::shared_ptr<Shell> shell)
    : runtime_(&runtime), shell_(std::move(shell)) {}

// A shared lock lets many lookups run at once. An unmanaged type yields null.
std::shared_ptr<void> App::state(std::type_index type) const {
    std::shared_lock lock(states_mutex_);
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
}

// emplace never replaces, so a second state of the same type is dropped and false is returned.
// setup_states relies on this to keep a test's Accounts.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> state) {
    std::unique_lock lock(states_mutex_);
    return states_.emplace(type, std::move(state)).second;
}

namespace {

// A weak_ptr, so the published handle never keeps the App alive.
std::mutex app_cell_mutex;
std::weak_ptr<App> app_cell;
bool app_cell_set = false;

} // namespace

void publish_app_handle(const std::shared_ptr<App>& app) {
    std::lock_guard lock(app_cell_mutex);
    // Only the first call publishes. Later calls are ignored even after that App is gone, because
    // the flag stays set.
    if (app_cell_set)
        return;
    app_cell = app;
    app_cell_set = true;
}

std::shared_ptr<App> published_app() {
    std::lock_guard lock(app_cell_mutex);
    // Null before publishing or once the App has been destroyed.
    return app_cell.lock();
}

// ---- folders -----------------------------------------------------------------------------

Result<fs::path> resource_folder() {
    std::error_code ec;
    // On Linux this symlink names the running executable, and its folder is taken as the resource
    // folder.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return from_runtime_error(
            fmt::format("the executable's folder cannot be found: {}", io_error_text(ec)));
    return exe.parent_path();
}

Result<AppFolders> resolve_app_folders() {
    VELOR_TRY(auto base, platform::base_folders());
    VELOR_TRY(auto resources, resource_folder());
    return AppFolders{base.config_home, base.data_home, resources};
}

fs::path strip_verbatim_prefix(const fs::path& path) {
    // Drops a leading "\\?\" verbatim prefix. For example, "\\?\C:\velor" becomes "C:\velor", and
    // any other path is returned unchanged.
    constexpr std::string_view prefix = R"(\\?\)";
    const std::string& text = path.native();
    if (text.size() >= prefix.size() && std::string_view(text).starts_with(prefix))
        return fs::path(text.substr(prefix.size()));
    return path;
}

// ---- start-up ----------------------------------------------------------------------------

namespace {

// How often a session that ran out is looked for, so that what ran under it ends.
constexpr runtime::Duration session_expiry_check_interval = std::chrono::seconds(15);

// The log writer lives as long as the application: it is kept among the states.
struct LogWriterState {
    std::shared_ptr<log::LogWriterGuard> guard;
};

} // namespace

// Because manage keeps the first state, these instances are the ones commands later receive.
void register_entry_states(App& app) {
    app.manage(std::make_shared<kubeconfig::ImportSessions>());
    app.manage(std::make_shared<monitoring::Monitoring>());
    app.manage(std::make_shared<logstore::LogStores>());
    app.manage(std::make_shared<kube::ClusterRuntime>());
    app.manage(std::make_shared<HelmRepos>());
}

void clear_sessions_folder(kube::ClusterRuntime::SessionsFolderCell& cell, const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> entries;
    // An iteration error, such as a missing folder, ends the loop. Paths are collected first so
    // that deleting does not disturb the iterator.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    // Files another process keeps open may stay; start-up goes on without them.
    for (const auto& entry : entries) {
        std::error_code entry_ec;
        // symlink_status does not follow links, so a link to a folder is removed as a link and
        // remove_all never walks its target.
        auto status = fs::symlink_status(entry, entry_ec);
        if (entry_ec)
            continue;
        if (fs::is_directory(status))
            fs::remove_all(entry, entry_ec);
        else
            fs::remove(entry, entry_ec);
    }
    // The cell is set even when some entries could not be removed.
    cell.set(folder);
}

Status setup_states(const std::shared_ptr<App>& app, const AppFolders& folders) {
    // Every file below lives in the roaming Velor folder, except the news cache, which goes to the
    // local folder.
    const fs::path velor = folders.velor_roaming();
    app->manage(std::make_shared<kubeconfig::KubeconfigStore>(velor / "kubeconfigs"));
    app->manage(std::make_shared<clusters::ClusterRegistry>(velor / "clusters.json"));
    app->manage(std::make_shared<AuditLog>(velor / "audit"));
    app->manage(std::make_shared<kube::ScaleMemory>(velor / "scale-memory.json"));

    // The preferences are the one file read here: their proxy must be in force before the
    // first outbound request.
    app->manage(std::make_shared<PreferencesStore>(velor / "preferences.json"));
    // The kept PreferencesStore is fetched back from the app, so a state managed earlier is the
    // one started.
    start_preferences(*app->state<PreferencesStore>());

    app->manage(std::make_shared<Accounts>(velor / "account.json",
                                           platform::make_secret_store("account-totp"),
                                           platform::make_secret_store("account-session")));
    // A state managed before the set-up step (a test's, with its own clock) is the one kept.
    auto accounts = app->state<Accounts>();
    // The account state is read back after manage for the same reason: a previously managed
    // Accounts wins over the one built here.
    set_account_cell(accounts);
    // Signing out, or a session that runs out, ends what ran under it as a page reload does.
    accounts->session_end_hooks.add("page sessions", [weak = std::weak_ptr<App>(app)] {
        if (auto alive = weak.lock())
            reset_sessions_on_reload(*alive);
    });
    clusters::add_cluster_reset_hooks(accounts->reset_hooks, app);
    // Detached on the runtime's executor, the watcher checks for an expired session every 15
    // seconds for as long as it runs.
    boost::asio::co_spawn(app->runtime().executor(),
                          account::watch_session_expiry(accounts, session_expiry_check_interval),
                          boost::asio::detached);

    app->manage(std::make_shared<NotesStore>(velor / "notes.json"));
    app->manage(std::make_shared<kube::SavedForwards>(velor / "port-forwards.json"));
    // stores.json and health.json live in the Velor folder, beside the other settings, not
    // loose in the folder every program shares.
    app->manage(std::make_shared<logstore::StoreSettings>(velor / "stores.json"));
    app->manage(
        std::make_shared<health::HealthSettings>(velor / "health.json", velor / "health-trend"));
    app->manage(std::make_shared<argocd::ArgoCd>(velor / "argocd.json", [](std::string name) {
        return platform::make_secret_store(std::move(name));
    }));
    auto news_store = std::make_shared<news::NewsStore>(
        folders.velor_local() / "news" / "cache.json", velor / "news-read.json");
    // The Helm release settings are filled in before the store becomes visible to commands.
    news_store->update_settings(
        [](news::NewsSettings& settings) { settings.helm_releases = news::helm_storage_releases(); });
    app->manage(news_store);

    auto sink = std::make_shared<AuditSink>(velor, velor / "audit",
                                            platform::make_secret_store("audit-sink"));
    app->manage(sink);
    audit::start_audit_shipper(app->runtime(), sink);

    // The ClusterRuntime normally comes from register_entry_states. Without it, clearing the
    // sessions folder and setting the terminal program folder are skipped.
    if (auto runtime = app->state<kube::ClusterRuntime>()) {
        clear_sessions_folder(runtime->sessions_folder(), folders.sessions());
        runtime->terminals().set_program_folder(strip_verbatim_prefix(folders.resources));
    }
    // The hooks are installed only after every state they look up has been managed above.
    kube::install_registry_hooks(clusters::cluster_hooks(*app));
    kube::install_scale_memory_hooks(clusters::cluster_hooks(*app));
    diagnostics::install_diagnostics(*app);
    install_session_steps(app);
    logstore::install_log_store_hooks(app);
    // The handle is published once the states and hooks above are in place.
    publish_app_handle(app);

    auto helm = strip_verbatim_prefix(folders.resources / "bin" / "helm");
    app->manage(std::make_shared<kube::HelmCli>(helm, folders.sessions()));

    log::info("velor_lib", "Velor started", {{"version", std::string(common::app_version)}});
    return ok_status();
}

Status setup_app(const std::shared_ptr<App>& app) {
    VELOR_TRY(auto log_folder, platform::log_folder());
    // Logging starts first so the later steps can log. Its guard is kept among the states so that
    // it lives as long as the App.
    VELOR_TRY(auto guard, log::init_logging(log_folder));
    app->manage(std::make_shared<LogWriterState>(LogWriterState{std::move(guard)}));
    VELOR_TRY(auto folders, resolve_app_folders());
    return setup_states(app, folders);
}

// ---- calls -------------------------------------------------------------------------------

Payload Payload::bytes(std::vector<std::uint8_t> data) {
    // A bytes payload carries a null JSON value. prepare checks is_bytes and then gives arguments
    // no JSON view.
    Payload payload(nlohmann::json(nullptr));
    payload.data_ = std::move(data);
    payload.bytes_ = true;
    return payload;
}

std::string CallResult::json() const {
    // Rejection text is quoted as a JSON string, with invalid UTF-8 replaced instead of throwing.
    // Resolved and failed text is returned as it is.
    if (kind == Kind::rejected)
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return text;
}

namespace {

CallResult rejected(std::string text) {
    return {CallResult::Kind::rejected, std::move(text)};
}

CallResult failed(const AppError& error) {
    return {CallResult::Kind::failed, error.serialize_compact()};
}

CallResult from_body(commands::BodyResult result) {
    if (!result.ok())
        return failed(result.error());
    return {CallResult::Kind::resolved, std::move(result).value().into_text()};
}

AppError not_built_error() {
    return AppError::make(ErrorCode::internal, "This command is not built yet.");
}

// Rethrowing is the only way to inspect the exception_ptr. A std::exception keeps its message and
// anything else is reported as unknown.
CallResult escaped(std::exception_ptr exception) {
    try {
        std::rethrow_exception(std::move(exception));
    } catch (const std::exception& e) {
        return failed(internal_error(e.what()));
    } catch (...) {
        return failed(internal_error("unknown exception"));
    }
}

// ---- name index: a perfect hash of the command names, built once --------------------------

constexpr std::size_t slot_count = 4096;

// The seed is mixed into the starting value, and each byte is xored in and then multiplied. The
// final shift-xor folds high bits into the low bits that "% slot_count" uses.
std::uint64_t name_hash(std::string_view name, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 29;
    return h;
}

struct NameIndex {
    // Each slot holds a table index plus one, and 0 marks an empty slot.
    std::vector<std::uint8_t> slots;
    std::uint64_t seed = 0;
    // Name lengths outside this range are rejected by lookup before any hashing.
    std::size_t min_length = 0;
    std::size_t max_length = 0;
};

const NameIndex& name_index() {
    static const NameIndex index = [] {
        auto table = commands::command_table();
        NameIndex built;
        built.min_length = SIZE_MAX;
        for (const auto& spec : table) {
            built.min_length = std::min(built.min_length, spec.name.size());
            built.max_length = std::max(built.max_length, spec.name.size());
        }
        // Seeds are tried from 1 upward until every command name lands in its own slot of the
        // 4096. This search runs once, on the first call, and the result is static.
        for (std::uint64_t seed = 1;; ++seed) {
            std::vector<std::uint8_t> slots(slot_count, 0);
            bool clash = false;
            for (std::size_t i = 0; i < table.size() && !clash; ++i) {
                auto& slot = slots[name_hash(table[i].name, seed) % slot_count];
                // A slot that is already used ends this seed's pass, and the next seed is tried.
                // Otherwise the slot stores i + 1, so entry 3 is stored as 4.
                clash = slot != 0;
                slot = static_cast<std::uint8_t>(i + 1);
            }
            if (!clash) {
                built.slots = std::move(slots);
                built.seed = seed;
                return built;
            }
        }
    }();
    return index;
}

} // namespace

// ---- dispatcher --------------------------------------------------------------------------

std::shared_ptr<Dispatcher> Dispatcher::create(std::shared_ptr<App> app) {
    return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(app)));
}

// entries_ has the same order as the command table, so a slot value minus one indexes it directly.
Dispatcher::Dispatcher(std::shared_ptr<App> app) : app_(std::move(app)) {
    auto table = commands::command_table();
    entries_.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i)
        entries_.push_back({&table[i], i});
    // All bodies start null, so every command reports "not built" until a body is registered.
    bodies_.resize(table.size());
    const auto& index = name_index();
    // Each dispatcher keeps its own copy of the shared static index.
    slots_ = index.slots;
    seed_ = index.seed;
    min_length_ = index.min_length;
    max_length_ = index.max_length;
}

// A length filter, one slot probe, then an exact name compare. The compare is needed because an
// unknown name can hash into a used slot.
const Dispatcher::Entry* Dispatcher::lookup(std::string_view name) const {
    if (name.size() < min_length_ || name.size() > max_length_)
        return nullptr;
    auto slot = slots_[name_hash(name, seed_) % slot_count];
    if (slot == 0)
        return nullptr;
    const Entry& entry = entries_[slot - 1];
    return entry.spec->name == name ? &entry : nullptr;
}

const CommandSpec* Dispatcher::find(std::string_view name) const {
    const Entry* entry = lookup(name);
    return entry ? entry->spec : nullptr;
}

bool Dispatcher::is_built(std::string_view name) const {
    const Entry* entry = lookup(name);
    return entry && body_of(*entry) != nullptr;
}

// The shared_ptr is copied under the mutex, so the caller keeps the body alive even if set_body
// replaces it.
std::shared_ptr<const Dispatcher::Body> Dispatcher::body_of(const Entry& entry) const {
    std::lock_guard lock(bodies_mutex_);
    return bodies_[entry.index];
}

// Throws logic_error for an unknown name or a mode mismatch. Only sync versus non-sync is
// compared, so any non-sync spec mode accepts a task body.
void Dispatcher::set_body(std::string_view name, RunMode mode, std::shared_ptr<const Body> body) {
    const Entry* entry = lookup(name);
    if (!entry)
        throw std::logic_error(fmt::format("no command {} to register a body for", name));
    bool task_mode = entry->spec->mode != RunMode::sync;
    if (task_mode != (mode != RunMode::sync))
        throw std::logic_error(fmt::format("command {} runs {}, not as registered", name,
                                           commands::run_mode_name(entry->spec->mode)));
    std::lock_guard lock(bodies_mutex_);
    bodies_[entry->index] = std::move(body);
}

void Dispatcher::register_sync(std::string_view name, commands::SyncBody body) {
    // Only the sync member is filled. register_task fills only the task member.
    set_body(name, RunMode::sync, std::make_shared<const Body>(Body{std::move(body), {}}));
}

void Dispatcher::register_task(std::string_view name, commands::TaskBody body) {
    set_body(name, RunMode::task, std::make_shared<const Body>(Body{{}, std::move(body)}));
}

void Dispatcher::register_record_erased(std::string_view record,
                                        commands::ErasedRecordReader reader) {
    std::unique_lock lock(readers_mutex_);
    // A second reader registered for the same record replaces the first.
    readers_.insert_or_assign(std::string(record), std::move(reader));
}

std::variant<CallContext, Rejection> Dispatcher::prepare(const Entry& entry, Payload& payload,
                                                         std::shared_ptr<Page> origin) const {
    const CommandSpec& spec = *entry.spec;
    // States are resolved before arguments. A missing state rejects the call before any argument
    // is read.
    CallContext context(spec, app_, origin);
    for (const auto& state : spec.states) {
        auto type = commands::state_type(state.id);
        auto held = app_->state(type);
        if (!held)
            return Rejection{commands::state_missing_text(spec.name, state.key)};
        context.add_state(type, std::move(held));
    }
    // A bytes payload gives a null args view to every argument reader.
    commands::PayloadView view{payload.is_bytes() ? nullptr : &payload.args()};
    // The readers map stays read-locked for the whole argument loop.
    std::shared_lock lock(readers_mutex_);
    for (const auto& arg : spec.args) {
        auto read = commands::read_argument(spec, arg, view, origin, readers_);
        if (auto* rejection = std::get_if<Rejection>(&read))
            return std::move(*rejection);
        // Arguments are added in the order the spec lists them, and the first rejection stops the
        // loop.
        context.add_arg(std::move(std::get<commands::ArgValue>(read)));
    }
    return context;
}

void Dispatcher::run_sync(const Entry& entry, Payload payload, std::shared_ptr<Page> origin,
                          const Reply& reply) {
    CallResult result;
    try {
        auto prepared = prepare(entry, payload, std::move(origin));
        if (auto* rejection = std::get_if<Rejection>(&prepared)) {
            result = rejected(std::move(rejection->text));
        } else {
            auto body = body_of(entry);
            result = body ? from_body(body->sync(std::get<CallContext>(prepared)))
                          : failed(not_built_error());
        }
    } catch (...) {
        result = escaped(std::current_exception());
    }
    reply(std::move(result));
}

// The self pointer keeps the dispatcher, and so the entry it points into, alive across suspension.
boost::asio::awaitable<void> Dispatcher::run_task(std::shared_ptr<Dispatcher> self,
                                                  const Entry* entry, Payload payload,
                                                  std::shared_ptr<Page> origin, Reply reply) {
    CallResult result;
    try {
        auto prepared = self->prepare(*entry, payload, std::move(origin));
        if (auto* rejection = std::get_if<Rejection>(&prepared)) {
            result = rejected(std::move(rejection->text));
        } else if (auto body = self->body_of(*entry)) {
            // `body` keeps the body alive for the call even if it is replaced meanwhile.
            result = from_body(co_await body->task(std::get<CallContext>(prepared)));
        } else {
            result = failed(not_built_error());
        }
    } catch (...) {
        result = escaped(std::current_exception());
    }
    // Every path, a thrown exception included, ends in exactly one reply call.
    reply(std::move(result));
}

bool Dispatcher::invoke(std::string_view name, Payload payload, std::shared_ptr<Page> origin,
                        Reply reply) {
    // false means only that the name is unknown. true means the call has started and its result
    // will reach the reply.
    const Entry* entry = lookup(name);
    if (!entry)
        return false;
    if (entry->spec->mode == RunMode::sync) {
        run_sync(*entry, std::move(payload), std::move(origin), reply);
        return true;
    }
    // A task runs detached, so invoke returns before the reply is called.
    boost::asio::co_spawn(app_->runtime().executor(),
                          run_task(shared_from_this(), entry, std::move(payload), std::move(origin),
                                   std::move(reply)),
                          boost::asio::detached);
    return true;
}

std::shared_ptr<Dispatcher> make_dispatcher(std::shared_ptr<App> app) {
    auto dispatcher = Dispatcher::create(std::move(app));
    // All bodies are registered before the dispatcher is returned to callers.
    commands::register_bodies(*dispatcher);
    return dispatcher;
}

} // namespace velor
