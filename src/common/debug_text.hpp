// Outside words inside error texts: escaped so that a line break or a control character in
// them cannot start a line of its own, and cut so that an error text stays short.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velor::common {

// How much of an outside word an error text repeats.
inline constexpr std::size_t max_echoed_bytes = 200;

// The word as a debug-quoted string: in double quotes, with quotes, backslashes and control
// characters escaped ("\n", "\r", "\t", "\0", "\u{1b}"), everything else as it is; cut after
// `max_echoed_bytes` bytes (at a character boundary) with "..." after the cut.
std::string debug_quoted(std::string_view text);

// The same without the quotes, for a word a text puts between backticks: control characters
// escaped, quotes and backslashes as they are.
std::string debug_escaped(std::string_view text);

} // namespace velor::common
