// The JSON forms of the preferences record: every key of every section, in declaration order,
// null for an absent optional text, enumerations as their names. preferences.json gets the
// pretty layout, command results the compact one.
#pragma once

#include <string>

#include "common/json_write.hpp"
#include "preferences/record.hpp"

namespace velor::preferences {

common::OrderedJson preferences_to_json(const Preferences& record);

// The compact text the preferences commands return.
std::string write_preferences_json(const Preferences& record);
// The pretty text of preferences.json.
std::string write_preferences_file_text(const Preferences& record);

// One feed source: id, name, url, general, components.
common::OrderedJson news_source_to_json(const NewsSource& source);
// Appends the compact object of one source to `output` (the news reports use it too).
void write_news_source(const NewsSource& source, std::string& output);

// "kind" first, then "distro" for a WSL profile.
common::OrderedJson terminal_profile_to_json(const TerminalProfile& profile);

} // namespace velor::preferences
