// The user's notes, in tabs: one record in notes.json in the roaming Velor folder. The store
// holds no copy: every read goes to the file, and nothing is read at start. The rules below
// apply to what is saved; what the file holds is returned as it is.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "error.hpp"

namespace velor {

class NotesStore {
public:
    explicit NotesStore(std::filesystem::path file) : file_(std::move(file)) {}
    NotesStore(const NotesStore&) = delete;
    NotesStore& operator=(const NotesStore&) = delete;

    // notes.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // Held while the file is read or written.
    std::mutex& lock() const { return lock_; }

private:
    std::filesystem::path file_;
    mutable std::mutex lock_;
};

struct NoteTab {
    std::string id;
    std::string title;
    std::string text;
    bool operator==(const NoteTab&) const = default;
};

struct Notes {
    std::vector<NoteTab> tabs;
    std::optional<std::string> active; // stored unchanged, whether or not it names a tab
    bool operator==(const Notes&) const = default;
};

inline constexpr std::size_t max_note_tabs = 50;
inline constexpr std::size_t max_notes_file_bytes = 2 * 1024 * 1024;

// An object (or the array of `tabs` then `active`): `tabs` an array of tabs with a text id,
// title and text each, `active` a text or null; either may be left out; other keys skipped.
common::Outcome<Notes> read_notes_value(const nlohmann::json& value);
// The file's text: one such document, no key twice, only white space after it.
common::Outcome<Notes> parse_notes_text(std::string_view text);

// The compact reply of notes_get and the pretty form of the file.
std::string write_notes_json(const Notes& notes);
std::string write_notes_file_text(const Notes& notes);

// The record in the file: the empty record when there is none; "The notes file is damaged."
// when it does not parse. Blocking.
Result<Notes> load_notes(const NotesStore& store);

// Checks the tabs and the size, then replaces the file through notes.json.tmp. A refused
// record leaves the file as it was. Blocking.
Status save_notes(const NotesStore& store, const Notes& notes);

} // namespace velor
