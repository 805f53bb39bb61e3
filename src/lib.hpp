// The application: its managed states, start-up (the entry states and the set-up step) and
// the command dispatcher, shared by the desktop program, velor-cli and the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "commands/context.hpp"
#include "commands/table.hpp"
#include "common/app_identity.hpp"
#include "error.hpp"
#include "kube/runtime.hpp"
#include "runtime/runtime.hpp"
#include "shell.hpp"

namespace velor {

// The application handle: the runtime, the shell and the managed states (one per type).
class App {
public:
    App(runtime::Runtime& runtime, std::shared_ptr<Shell> shell);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    runtime::Runtime& runtime() const { return *runtime_; }
    Shell& shell() const { return *shell_; }
    const std::shared_ptr<Shell>& shell_ptr() const { return shell_; }

    // Adds a state when none of its type is there yet; otherwise drops it. True when added.
    template <class T> bool manage(std::shared_ptr<T> state) {
        return manage_erased(typeid(T), std::move(state));
    }
    // The state of type T, or null when none was registered.
    template <class T> std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state(typeid(T)));
    }
    std::shared_ptr<void> state(std::type_index type) const;

private:
    bool manage_erased(std::type_index type, std::shared_ptr<void> state);

    runtime::Runtime* runtime_;
    std::shared_ptr<Shell> shell_;
    mutable std::shared_mutex states_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The process-wide application handle, set once by the set-up step (a second attempt keeps
// the first); the assistant's tools reach states and app events through it. Null before the
// set-up step and after the application is gone.
void publish_app_handle(const std::shared_ptr<App>& app);
std::shared_ptr<App> published_app();

// The per-user folders the program keeps its files in.
struct AppFolders {
    std::filesystem::path roaming;   // the roaming folder every program shares ($XDG_CONFIG_HOME)
    std::filesystem::path local;     // the local folder every program shares ($XDG_DATA_HOME)
    std::filesystem::path resources; // the folder of the program's executable

    std::filesystem::path velor_roaming() const { return roaming / common::product_name; }
    std::filesystem::path velor_local() const { return local / common::product_name; }
    std::filesystem::path sessions() const { return velor_local() / "sessions"; }
    std::filesystem::path log_folder() const { return local / common::app_identifier / "logs"; }
};

// The folder of the running executable.
Result<std::filesystem::path> resource_folder();
// The base folders of the platform layer and the executable's folder.
Result<AppFolders> resolve_app_folders();

// The five states the program entry creates before the shell is built: ImportSessions,
// Monitoring, LogStores, ClusterRuntime, HelmRepos.
void register_entry_states(App& app);

// The set-up step: logging first, then every other managed state in its order, the
// process-wide cells, the emptied sessions folder and the start-up event. Returns the error
// that ends start-up. The shell creates its tray and splash after it.
Status setup_app(const std::shared_ptr<App>& app);

// The set-up step after logging, with the folders given (tests point them at a temporary
// folder and keep the process's logger alone).
Status setup_states(const std::shared_ptr<App>& app, const AppFolders& folders);

// Empties the sessions folder (best effort, without creating it), then records its path in the
// cell.
void clear_sessions_folder(kube::ClusterRuntime::SessionsFolderCell& cell,
                           const std::filesystem::path& folder);

// The path without a leading "\\?\" (an extended-length prefix a path may carry).
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// The payload of a call: the JSON arguments (normally an object), or raw bytes.
class Payload {
public:
    Payload() : args_(nlohmann::json::object()) {}
    Payload(nlohmann::json args) : args_(std::move(args)) {}
    static Payload bytes(std::vector<std::uint8_t> data);
    // The payload of a JSON text from the page or velor-cli, read by the one bounded reader of
    // call arguments; a text it cannot read makes a payload whose call fails as invalid input.
    static Payload from_text(std::string_view text);

    bool is_bytes() const { return bytes_; }
    // Why the text could not be read, for a payload made by from_text.
    const std::optional<std::string>& unreadable() const { return unreadable_; }
    const std::vector<common::RepeatedKey>& repeated() const { return repeated_; }
    const nlohmann::json& args() const { return args_; }
    nlohmann::json& args() { return args_; }
    const std::vector<std::uint8_t>& data() const { return data_; }

private:
    nlohmann::json args_;
    std::vector<std::uint8_t> data_;
    std::vector<common::RepeatedKey> repeated_;
    std::optional<std::string> unreadable_;
    bool bytes_ = false;
};

// How a call ended.
struct CallResult {
    enum class Kind : std::uint8_t {
        resolved, // `text` is the JSON text of the value
        failed,   // `text` is the JSON text of the AppError object
        rejected, // `text` is the plain rejection text (the call never reached the body)
    };
    Kind kind = Kind::rejected;
    std::string text;

    // The JSON text the page receives: the rejection text as a JSON string, else `text`.
    std::string json() const;
};

// Called exactly once per handled call, from the thread that finishes it.
using Reply = std::function<void(CallResult)>;

using commands::Rejection;

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
    // A dispatcher over the command table with no body registered.
    static std::shared_ptr<Dispatcher> create(std::shared_ptr<App> app);

    // Handles one call: false (and no reply) when the name is not a command. Sync commands
    // have replied when this returns; task commands reply later from the runtime.
    bool invoke(std::string_view name, Payload payload, std::shared_ptr<Page> origin, Reply reply);

    // Registers (or replaces) the body of a command; the mode must match the table's.
    void register_sync(std::string_view name, commands::SyncBody body);
    void register_task(std::string_view name, commands::TaskBody body);

    // Registers the reader of a record type; arguments of that record are read with it from
    // then on (before, they are read as any JSON object).
    template <class T>
    void register_record(std::string_view record, commands::RecordReader<T> reader) {
        register_record_erased(record, commands::erase_record_reader<T>(std::move(reader)));
    }
    void register_record_erased(std::string_view record, commands::ErasedRecordReader reader);

    // The command of that exact name, or null.
    const commands::CommandSpec* find(std::string_view name) const;
    bool is_built(std::string_view name) const;
    App& app() const { return *app_; }

private:
    struct Entry {
        const commands::CommandSpec* spec;
        std::size_t index;
    };
    struct Body {
        commands::SyncBody sync;
        commands::TaskBody task;
    };

    explicit Dispatcher(std::shared_ptr<App> app);
    const Entry* lookup(std::string_view name) const;
    std::shared_ptr<const Body> body_of(const Entry& entry) const;
    void set_body(std::string_view name, commands::RunMode mode, std::shared_ptr<const Body> body);
    void run_sync(const Entry& entry, Payload payload, std::shared_ptr<Page> origin,
                  const Reply& reply);
    static boost::asio::awaitable<void> run_task(std::shared_ptr<Dispatcher> self,
                                                 const Entry* entry, Payload payload,
                                                 std::shared_ptr<Page> origin, Reply reply);
    std::variant<commands::CallContext, Rejection> prepare(const Entry& entry, Payload& payload,
                                                           std::shared_ptr<Page> origin) const;

    std::shared_ptr<App> app_;
    std::vector<Entry> entries_;
    std::vector<std::uint8_t> slots_; // perfect hash of the names: entry index + 1, 0 = empty
    std::uint64_t seed_ = 0;
    std::size_t min_length_ = 0;
    std::size_t max_length_ = 0;
    // Bodies and readers are registered at start-up; the locks make a late registration safe.
    mutable std::mutex bodies_mutex_;
    std::vector<std::shared_ptr<const Body>> bodies_; // by entry index
    mutable std::shared_mutex readers_mutex_;
    commands::RecordReaders readers_;
};

// A dispatcher with every body built so far.
std::shared_ptr<Dispatcher> make_dispatcher(std::shared_ptr<App> app);

} // namespace velor
