// The program's folders on Linux. The roaming folder (settings and records) lives under
// $XDG_CONFIG_HOME (default ~/.config), the local folder (caches, scratch files) and the log
// folder under $XDG_DATA_HOME (default ~/.local/share). Everything asks `base_folders`, so
// tests point the program at temporary folders through the environment or an override.
#pragma once

#include <filesystem>
#include <optional>

#include "error.hpp"

namespace velor::platform {

struct BaseFolders {
    std::filesystem::path config_home; // shared by every program: $XDG_CONFIG_HOME
    std::filesystem::path data_home;   // shared by every program: $XDG_DATA_HOME
};

// The override when one is set, else the XDG variables (a value that is not an absolute path
// is ignored, as the XDG rules say), else the defaults under the home folder ($HOME, else the
// user's entry in the password database). Fails only when no home folder can be found.
Result<BaseFolders> base_folders();

// Replaces the environment as the source of `base_folders` (nullopt removes the override).
void set_base_folders_override(std::optional<BaseFolders> folders);

// The user's home folder: $HOME when it is an absolute path, else the password database's
// entry; none when neither says.
std::optional<std::filesystem::path> home_folder();

// config_home/Velor: preferences, clusters, account, audit log, ...
Result<std::filesystem::path> roaming_folder();
// data_home/Velor: caches and scratch folders.
Result<std::filesystem::path> local_folder();
// data_home/io.velor.desktop/logs.
Result<std::filesystem::path> log_folder();

} // namespace velor::platform
