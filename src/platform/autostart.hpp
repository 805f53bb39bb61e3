// Start on login on Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/velor.desktop
// (default ~/.config/autostart), that starts the program when the user's session begins.
#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"

namespace velor::platform {

// The entry's path under the configuration folder of `base_folders`.
Result<std::filesystem::path> autostart_entry_path();

// The full path of the running executable.
Result<std::filesystem::path> running_executable();

// The desktop entry that starts `executable` (quoted and escaped for the Exec key).
std::string autostart_entry_text(const std::filesystem::path& executable);

// Writes the entry through a temporary file beside it; an existing entry is replaced.
Status write_autostart_entry(const std::filesystem::path& entry,
                             const std::filesystem::path& executable);

// Removes the entry; an entry that does not exist counts as removed. Any other failure is the
// I/O error.
Status remove_autostart_entry(const std::filesystem::path& entry);

} // namespace velor::platform
