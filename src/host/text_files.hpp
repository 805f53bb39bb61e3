// Saving a text the front end produced (CSV, log lines, YAML, plain text) where the user
// chooses with the save dialog. The Helm export saves its YAML through it too.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "runtime/runtime.hpp"
#include "shell.hpp"

namespace velor::host {

inline constexpr std::size_t max_saved_text_bytes = 64 * 1024 * 1024;

struct TextFileType {
    std::string_view extension; // also the extension of the default name
    std::string_view label;     // the dialog's filter label
};

// csv, log, yaml and txt, matched exactly (lower case, no dot); null for any other.
const TextFileType* find_text_file_type(std::string_view extension);

// The dialog's default file name: characters other than ASCII letters, digits, '.', '-' and
// '_' become '-', dots and dashes at both ends go, at most 120 characters remain ("velor" when
// none), then the extension.
std::string suggested_file_name(std::string_view name, const TextFileType& type);

// Shows the save dialog (owned by `window`) and writes `content` to the chosen file through a
// temporary file beside it. The written path, none when the user cancelled, or the error; an
// unknown extension and a content over 64 MiB are refused before the dialog opens.
boost::asio::awaitable<Result<std::optional<std::string>>>
save_text_file(Shell& shell, runtime::Runtime& runtime, std::shared_ptr<Page> window,
               std::string name, std::string extension, std::string content);

} // namespace velor::host
