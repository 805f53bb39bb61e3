// The command table: every command the front end may call, with the managed states it takes,
// its arguments in reading order, the way its body runs and the subsystem that owns the body.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <typeindex>
#include <vector>

namespace velor::commands {

enum class RunMode : std::uint8_t {
    sync,          // inline, on the thread that delivered the call
    task,          // a detached task on the runtime
    task_blocking, // a task that awaits its blocking work on the blocking pool
};

// "sync", "task" or "task+blocking".
std::string_view run_mode_name(RunMode mode);

// The managed states a command can take, one per state type.
enum class StateId : std::uint8_t {
    cluster_runtime,
    cluster_registry,
    kubeconfig_store,
    import_sessions,
    audit_log,
    audit_sink,
    accounts,
    preferences,
    notes,
    scale_memory,
    store_settings,
    health_settings,
    saved_forwards,
    news,
    monitoring,
    log_stores,
    helm_cli,
    helm_repos,
    argocd,
};
inline constexpr std::size_t state_id_count = 19;

// The C++ type of a state ("ClusterRuntime", ...), for messages.
std::string_view state_type_name(StateId id);
// The type under which the state is registered with the application.
std::type_index state_type(StateId id);

struct StateSpec {
    std::string_view key; // the parameter name, used in the error for a state never registered
    StateId id;
};

enum class ArgKind : std::uint8_t {
    text,        // a JSON string
    u32,         // an integer from 0 to 4,294,967,295
    u16,         // an integer from 0 to 65,535
    s64,         // a signed 64-bit integer, no fraction
    f64,         // any JSON number
    boolean,     // true or false
    text_list,   // an array of strings
    record,      // a JSON object of a named record
    record_list, // an array of such objects
    word,        // a string that is one of a fixed set of words
    any,         // any JSON value (null included when the key is present)
    channel,     // the string "__CHANNEL__:<number>"
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
    bool optional = false;
    // The record name (record, record_list), the word set's name (word) or the event record
    // sent on a channel (channel; empty when the table names none).
    std::string_view type;
    std::vector<std::string_view> words; // word: the accepted words, in table order
};

struct CommandSpec {
    std::string_view name;
    RunMode mode;
    std::uint8_t subsystem; // owner of the body
    std::vector<StateSpec> states;
    std::vector<ArgSpec> args;
};

// The 176 commands, in table order (grouped by owning subsystem).
std::span<const CommandSpec> command_table();

} // namespace velor::commands
