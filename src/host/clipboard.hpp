// Reading the clipboard's text for pasting: the shell reads it (on its GUI thread), this
// module shapes the outcome and caps what is handed to the front end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "shell.hpp"

namespace velor::host {

inline constexpr std::size_t max_clipboard_bytes = 1024 * 1024;

// The clipboard's outcome with its text cut at the first zero character (the terminator and
// anything after it) and text that is not UTF-8 counted as not convertible.
ClipboardText normalize_clipboard_text(ClipboardText read);

// The text (none when the clipboard holds no text), or "Cannot read the clipboard." /
// "The clipboard text is too large to paste." (more than 1 MiB).
Result<std::optional<std::string>> clipboard_result(ClipboardText read);

boost::asio::awaitable<Result<std::optional<std::string>>> read_clipboard_text(Shell& shell);

} // namespace velor::host
