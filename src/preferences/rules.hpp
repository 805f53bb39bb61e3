// The value rules of the preferences, shared with the cluster registry (group names, custom
// environments) and the assistant (AI model entries). "Bytes" are UTF-8 bytes, "characters"
// Unicode scalar values; letters and digits of any script count (the Alphabetic property and
// the number categories Nd, Nl and No).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "preferences/record.hpp"

namespace velor::preferences {

inline constexpr std::size_t group_name_max_chars = 32;
inline constexpr std::size_t max_environments = 20;
inline constexpr std::size_t max_models = 20;
inline constexpr std::size_t max_synced = 50;
inline constexpr std::size_t max_news_sources = 50;
inline constexpr std::size_t max_disabled_sources = 200;
inline constexpr std::size_t max_news_components = 10;
inline constexpr std::size_t max_group_order = 200;
inline constexpr std::size_t max_hotbars = 20;
inline constexpr std::size_t max_hotbar_slots = 100;
inline constexpr std::size_t max_favorites = 500;
inline constexpr std::size_t max_icons = 500;
inline constexpr std::size_t max_icon_bytes = 49152;

// The environment names the program has itself.
inline constexpr std::array<std::string_view, 4> builtin_environment_names{"prod", "preprod",
                                                                           "test", "vyn"};

// 1 to 32 characters, each a letter, a digit, a space, '-', '_' or '.'; not trimmed.
Status check_group_name(std::string_view name);
// '#' and six hexadecimal digits of either case.
bool check_color(std::string_view color);
// At most 64 bytes, not blank once trimmed, letters, digits, spaces and '-'.
bool check_font_name(std::string_view name);
// 1 to 64 bytes of ASCII letters, digits, '+', '-', '/' and '_'.
bool check_timezone(std::string_view zone);
// 1 to 64 bytes of ASCII letters, digits, '-', '.' and '_' (news ids and components too).
bool check_cluster_id(std::string_view id);
// A PNG data URL of 23 to 49152 bytes with only base64 characters after the prefix.
bool check_icon(std::string_view icon);
// An https URL of at most 256 bytes with a host and without user name or password.
bool check_private_ai_url(std::string_view url);
// 1 to 1024 bytes and an absolute path of this system.
bool check_synced_path(std::string_view path);
// The four rules of an AI model entry; "This AI model entry is not valid." on failure.
Status check_ai_model(const AiModel& model);
// A stored environment that may stay at load: a valid name and colour, not a built-in name and
// not a name seen before (ASCII case ignored). Adds the name to `seen` in every case.
bool check_custom_environment(std::vector<std::string>& seen, const CustomEnvironment& environment);

// Letters A-Z lowered, every other byte kept.
std::string ascii_lower(std::string_view text);
bool is_builtin_environment_name(std::string_view name);

// The first environment whose name equals `name` with ASCII letters compared without regard to
// case; null when none.
const CustomEnvironment* find_custom_environment(const std::vector<CustomEnvironment>& list,
                                                 std::string_view name);

} // namespace velor::preferences
