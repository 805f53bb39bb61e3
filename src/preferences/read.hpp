// Tolerant reading of the preferences record from JSON: the text of preferences.json or the
// already parsed `preferences` argument of preferences_set go through the same rules. A key
// of the wrong type takes its type's empty value; a section of the wrong shape takes its
// defaults; a list element that cannot be read is left out on its own, and reported, so that
// one bad entry never costs the others. Limits are not applied here (see repair and validate).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "preferences/record.hpp"

namespace velor::preferences {

// A list element that could not be read and was left out.
struct DroppedEntry {
    std::string list;   // the list's key path, e.g. "externalTools.models"
    std::size_t index;  // the element's position in the input list
    std::string reason; // why it could not be read
    bool operator==(const DroppedEntry&) const = default;
};
using DroppedEntries = std::vector<DroppedEntry>;

// The record from a parsed JSON value: an object, or an array of the thirteen sections by
// position. Fails only for another JSON type or an array of more than thirteen elements.
common::Outcome<Preferences> read_preferences_value(const nlohmann::json& value,
                                                    DroppedEntries* dropped = nullptr);

// Parses the text of preferences.json: one JSON document with only JSON white space around
// it, no byte-order mark, no top-level key given twice (inside the sections the last
// occurrence of a key counts).
common::Outcome<nlohmann::json> parse_preferences_text(std::string_view text);

// parse_preferences_text, then read_preferences_value.
common::Outcome<Preferences> read_preferences_text(std::string_view text,
                                                   DroppedEntries* dropped = nullptr);

// The two front-end sections; they never fail (at worst they are the default section).
RailPreferences read_rail_preferences(const nlohmann::json& value,
                                      DroppedEntries* dropped = nullptr);
TerminalPreferences read_terminal_preferences(const nlohmann::json& value);

// A profile object tagged by "kind" ("cmd", "powerShell", or "wsl" with "distro"), or the
// positional array of the tag and the distribution. The reason names what is wrong.
common::Outcome<TerminalProfile> read_terminal_profile(const nlohmann::json& value);

// Logs one warning per dropped element (target velor_lib::preferences).
void log_dropped_entries(const DroppedEntries& dropped);

} // namespace velor::preferences
