/*
 * Loads and saves the user's note tabs as one JSON file. Reading accepts a Notes value either as
 * an object with optional `tabs` and `active` members or as an array of up to two elements in that
 * order, and it accepts each tab as an object or a three-element array; the first mismatch becomes
 * the failure reason. Saving validates the tabs, renders indented JSON, refuses text over the size
 * limit and then writes with owner-only access under the store's lock. Loading, under the same
 * lock, treats a missing file as empty notes and a parse failure as an internal error that carries
 * the reason as detail.
 */
#include "notes.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "account/rules.hpp"
#include "commands/args.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"

namespace velor {

namespace {

using common::Failure;
using common::Outcome;
using nlohmann::json;

// Far above what a save can write (2 MiB); a larger hand-made file is refused as unreadable.
constexpr std::size_t max_read_bytes = 64 * 1024 * 1024;

// A missing key and a wrong type give different messages from the shared command helpers.
Outcome<std::string> text_member(const json& value, std::string_view key) {
    auto it = value.find(key);
    if (it == value.end())
        return Failure{commands::missing_field(key)};
    if (!it->is_string())
        return Failure{commands::invalid_type(*it, "a string")};
    return it->get<std::string>();
}

// The array form is rewritten into the object form so one loop checks both: ["a","T","x"] becomes
// {"id":"a","title":"T","text":"x"}. Members other than these three are ignored in the object
// form.
Outcome<NoteTab> read_tab(const json& value) {
    json object = value;
    if (value.is_array()) {
        if (value.size() != 3)
            return Failure{fmt::format("invalid length {}, expected struct NoteTab with 3 elements",
                                       value.size())};
        object = json{{"id", value[0]}, {"title", value[1]}, {"text", value[2]}};
    } else if (!value.is_object()) {
        return Failure{commands::invalid_type(value, "struct NoteTab")};
    }
    NoteTab tab;
    for (auto [key, field] :
         {std::pair{"id", &tab.id}, std::pair{"title", &tab.title}, std::pair{"text", &tab.text}}) {
        auto read = text_member(object, key);
        if (!read.ok())
            return Failure{read.reason()};
        *field = std::move(read).value();
    }
    return tab;
}

// Only the structure is checked here; ids and titles are validated by check_tabs at save, so a
// loaded file may hold tabs that a save would refuse.
Outcome<std::vector<NoteTab>> read_tabs(const json& value) {
    if (!value.is_array())
        return Failure{commands::invalid_type(value, "a sequence")};
    std::vector<NoteTab> tabs;
    for (const auto& element : value) {
        auto tab = read_tab(element);
        if (!tab.ok())
            return Failure{tab.reason()};
        tabs.push_back(std::move(tab).value());
    }
    return tabs;
}

// Null means no active tab. The value is not checked against the tab ids.
Outcome<std::optional<std::string>> read_active(const json& value) {
    if (value.is_null())
        return std::optional<std::string>{};
    if (!value.is_string())
        return Failure{commands::invalid_type(value, "a string or null")};
    return std::optional<std::string>(value.get<std::string>());
}

common::OrderedJson notes_to_json(const Notes& notes) {
    common::OrderedJson tabs = common::OrderedJson::array();
    for (const auto& tab : notes.tabs) {
        tabs.push_back(common::OrderedObject()
                           .add("id", tab.id)
                           .add("title", tab.title)
                           .add("text", tab.text)
                           .value());
    }
    return common::OrderedObject().add("tabs", std::move(tabs)).add("active", notes.active).value();
}

AppError invalid(std::string_view message) {
    return AppError::make(ErrorCode::invalid_input, message);
}

// Accepts 1 to 64 bytes of ASCII letters, digits and hyphens only: "tab-1" passes, while "tab_1"
// and "" fail.
bool valid_tab_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

// The string_views in `ids` point into `tabs`, which outlives the loop. A malformed id and a
// duplicate id give the same message.
Status check_tabs(const std::vector<NoteTab>& tabs) {
    if (tabs.size() > max_note_tabs)
        return invalid("At most 50 note tabs.");
    std::set<std::string_view> ids;
    for (const auto& tab : tabs) {
        if (!valid_tab_id(tab.id) || !ids.insert(tab.id).second)
            return invalid("A note tab id is not valid.");
        // The count covers the whole title, surrounding white space included.
        if (account::trim_white_space(tab.title).empty() || common::count_scalars(tab.title) > 40)
            return invalid("Note tab names have 1 to 40 characters.");
    }
    return ok_status();
}

} // namespace

// Missing members keep their defaults, so {} and [] both give empty notes with no active tab;
// unknown object members are ignored.
Outcome<Notes> read_notes_value(const json& value) {
    const json* tabs = nullptr;
    const json* active = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("tabs"); it != value.end())
            tabs = &*it;
        if (auto it = value.find("active"); it != value.end())
            active = &*it;
    } else if (value.is_array()) {
        // Arrays longer than two are refused, while shorter ones fill only the members they reach.
        if (value.size() > 2)
            return Failure{fmt::format("invalid length {}, expected struct Notes with 2 elements",
                                       value.size())};
        if (!value.empty())
            tabs = &value[0];
        if (value.size() > 1)
            active = &value[1];
    } else {
        return Failure{commands::invalid_type(value, "struct Notes")};
    }
    Notes notes;
    if (tabs) {
        auto read = read_tabs(*tabs);
        if (!read.ok())
            return Failure{read.reason()};
        notes.tabs = std::move(read).value();
    }
    if (active) {
        auto read = read_active(*active);
        if (!read.ok())
            return Failure{read.reason()};
        notes.active = std::move(read).value();
    }
    return notes;
}

Outcome<Notes> parse_notes_text(std::string_view text) {
    auto parsed = common::read_json(text);
    if (!parsed.ok())
        return Failure{parsed.reason()};
    return read_notes_value(*parsed);
}

std::string write_notes_json(const Notes& notes) {
    return common::write_compact(notes_to_json(notes));
}

// The file gets indented JSON and write_notes_json gives compact text, and the size limit in
// save_notes applies to this indented form.
std::string write_notes_file_text(const Notes& notes) {
    return common::write_pretty(notes_to_json(notes));
}

// A missing file gives default Notes, and a failed read is returned as it is. Holding the store's
// lock keeps a concurrent save from replacing the file mid-read.
Result<Notes> load_notes(const NotesStore& store) {
    std::lock_guard lock(store.lock());
    VELOR_TRY(auto bytes, common::read_file_if_exists(store.file(), max_read_bytes));
    if (!bytes)
        return Notes{};
    auto notes = parse_notes_text(*bytes);
    if (!notes.ok())
        return AppError::make(ErrorCode::internal, "The notes file is damaged.")
            .with_detail(notes.reason());
    return std::move(notes).value();
}

// Validation and the size check run before the lock is taken, so a refused save leaves the file
// untouched. The limit is measured in bytes of the indented text.
Status save_notes(const NotesStore& store, const Notes& notes) {
    VELOR_CHECK(check_tabs(notes.tabs));
    std::string text = write_notes_file_text(notes);
    if (text.size() > max_notes_file_bytes)
        return invalid("The notes are larger than 2 MB.");
    std::lock_guard lock(store.lock());
    return common::write_file_atomic(store.file(), text,
                                     {.access = common::FileAccess::owner_only});
}

} // namespace velor
