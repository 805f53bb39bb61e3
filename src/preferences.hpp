// The owner of preferences.json: the store through which it is reached, reading it (with a
// repair pass that brings every value back inside its limits), validating a record before it
// is written, and writing it through a temporary file. The file is read afresh on every
// request; nothing is cached. The record and its JSON forms live in preferences/.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"
#include "preferences/read.hpp"
#include "preferences/record.hpp"
#include "preferences/rules.hpp"
#include "preferences/write.hpp"

namespace velor {

using preferences::Preferences;

class PreferencesStore {
public:
    explicit PreferencesStore(std::filesystem::path file) : file_(std::move(file)) {}
    PreferencesStore(const PreferencesStore&) = delete;
    PreferencesStore& operator=(const PreferencesStore&) = delete;

    // preferences.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // Held while the file is read or written.
    std::mutex& lock() const { return lock_; }

private:
    std::filesystem::path file_;
    mutable std::mutex lock_;
};

// The messages of a file that cannot be used (logged as warnings with the reason as `error`).
inline constexpr std::string_view preferences_unreadable_warning =
    "preferences.json could not be read; using defaults";
inline constexpr std::string_view preferences_damaged_warning =
    "preferences.json is damaged; using defaults";

// What reading the file found, without logging it.
struct PreferencesFileRead {
    Preferences record;                      // repaired; the defaults when the file is unusable
    std::optional<std::string_view> warning; // one of the two warnings above, if any
    std::string error;                       // the read or parse error behind the warning
    preferences::DroppedEntries dropped;     // list elements left out
};
PreferencesFileRead inspect_preferences_file(const std::filesystem::path& path);

// The record of the file: the defaults when it is missing (silently) or cannot be read or
// parsed (with the warning logged); otherwise the parsed record, repaired. Never fails.
Preferences read_preferences_file(const std::filesystem::path& path);

// read_preferences_file under the store's lock. Blocking: call it from the blocking pool.
Result<Preferences> load_preferences(const PreferencesStore& store);

// What a save changes outside the file. `apply` runs under the store's lock once every check
// has passed, with the stored record and the one about to be written; its failure refuses the
// save. `undo` runs when the write then fails.
struct SaveEffects {
    std::function<Status(const Preferences& current, const Preferences& next)> apply;
    std::function<void(const Preferences& current, const Preferences& next)> undo;
};

// Validates the record (first failure wins), refuses a change of a stored environment's
// protection, writes the file and returns the record as written. A refused save leaves the
// file alone. Blocking.
Result<Preferences> save_preferences(const PreferencesStore& store, const Preferences& record,
                                     const SaveEffects& effects = {});

// The set-up step's part: hands the cluster registry its preferences reader, reads the
// preferences once and makes their proxy the app-wide proxy, before the first outbound request.
void start_preferences(const PreferencesStore& store);

} // namespace velor
