// The program's folders as the front end names them: its data folder (the roaming Velor
// folder), the stored kubeconfigs inside it, and the log folder. Paths are only computed;
// whether the folders exist does not matter.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace velor::host {

enum class HostFolder { data, kubeconfigs, logs };

// "data", "kubeconfigs" or "logs"; the dispatcher has already refused any other word.
HostFolder host_folder_from_word(std::string_view word);

// The folder's path; a failed folder lookup is the internal error with its reason.
Result<std::filesystem::path> resolve_host_folder(HostFolder folder);

// Creates the folder and its missing parents (an existing folder is fine) and gives its
// absolute path.
Result<std::filesystem::path> prepare_host_folder(HostFolder folder);

} // namespace velor::host
