// The open kubeconfig import sessions; the table starts empty and fills as files are inspected.
// A session keeps the inspection made when the kubeconfig was read, so every later step (test,
// import, re-import) works on that and never reads the file again. Nothing is written to disk.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "error.hpp"
#include "kubeconfig/inspect.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"

namespace velor::kubeconfig {

inline constexpr std::chrono::seconds session_max_age{1800};

struct ImportSession {
    KubeconfigInspection inspection;
    std::optional<std::filesystem::path> source_path; // none for pasted text
    runtime::Instant created;
};

// The argument of kubeconfig_inspect: {"kind": "pasted", "text"} or {"kind": "file", "path"}.
struct ImportSource {
    enum class Kind { pasted, file };
    Kind kind = Kind::pasted;
    std::string value; // the text or the path
};

common::Outcome<ImportSource> read_import_source(const nlohmann::json& value);

class ImportSessions {
public:
    // The system clock and the operating system's random source.
    ImportSessions();
    ImportSessions(runtime::Clock& clock, runtime::RandomSource& random);
    ImportSessions(const ImportSessions&) = delete;
    ImportSessions& operator=(const ImportSessions&) = delete;

    // Held for lookups and changes of the table; taken before the registry lock.
    std::mutex& lock() const { return lock_; }
    // With the lock held.
    std::map<std::string, ImportSession, std::less<>>& table() { return table_; }
    const std::map<std::string, ImportSession, std::less<>>& table() const { return table_; }
    runtime::Clock& clock() const { return *clock_; }
    runtime::RandomSource& random() const { return *random_; }

private:
    runtime::Clock* clock_;
    runtime::RandomSource* random_;
    mutable std::mutex lock_;
    std::map<std::string, ImportSession, std::less<>> table_;
};

// With the lock held: the session stored under exactly that id, or not_found "The import
// session expired.".
Result<ImportSession*> find_import_session(ImportSessions& sessions, std::string_view id);
// The first usable context of that exact name, or not_found "This context is not in the
// kubeconfig." with the name as detail.
Result<const UsableContext*> find_session_context(const ImportSession& session,
                                                  std::string_view name);

// kubeconfig_inspect: reads and inspects the source, sweeps sessions 30 minutes old or older and
// stores the new one. The result {sessionId, summary, sourceLabel} as compact JSON text.
Result<std::string> open_import_session(ImportSessions& sessions, const ImportSource& source);
// kubeconfig_discard: drops the session if it is there.
void discard_import_session(ImportSessions& sessions, std::string_view id);

} // namespace velor::kubeconfig
