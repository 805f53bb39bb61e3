/*
 * Works out the XDG base folders and the program's folders beneath them. base_folders first checks
 * an override held under a mutex, then XDG_CONFIG_HOME and XDG_DATA_HOME, and falls back to the
 * home folder only for whichever of the two is missing. roaming_folder, local_folder and
 * log_folder each call base_folders again, so an override set later applies from the next call on.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_identity.hpp"

namespace velor::platform {

namespace fs = std::filesystem;

namespace {

// Held while the override is read or replaced, so base_folders never sees a half-assigned value.
std::mutex override_mutex;
std::optional<BaseFolders> folders_override;

// Nothing when the variable is unset, empty or relative. For example, XDG_CONFIG_HOME=cfg counts
// as unset, so the default under the home folder is used.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || *value == '\0')
        return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

} // namespace

std::optional<fs::path> home_folder() {
    if (auto home = absolute_env("HOME"))
        return home;
    // sysconf gives -1 when the system states no limit; a 16384-byte buffer is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

Result<BaseFolders> base_folders() {
    {
        std::lock_guard lock(override_mutex);
        if (folders_override)
            return *folders_override;
    }
    auto config = absolute_env("XDG_CONFIG_HOME");
    auto data = absolute_env("XDG_DATA_HOME");
    // The home folder is looked up only when a variable is missing, so with both set neither HOME
    // nor the password database is consulted.
    if (!config || !data) {
        auto home = home_folder();
        if (!home)
            return from_io_error(
                std::string("the home folder could not be found (HOME is not set)"));
        if (!config)
            config = *home / ".config";
        if (!data)
            data = *home / ".local" / "share";
    }
    return BaseFolders{*config, *data};
}

void set_base_folders_override(std::optional<BaseFolders> folders) {
    std::lock_guard lock(override_mutex);
    folders_override = std::move(folders);
}

Result<fs::path> roaming_folder() {
    VELOR_TRY(auto base, base_folders());
    return base.config_home / std::string(common::product_name);
}

Result<fs::path> local_folder() {
    VELOR_TRY(auto base, base_folders());
    return base.data_home / std::string(common::product_name);
}

Result<fs::path> log_folder() {
    VELOR_TRY(auto base, base_folders());
    return base.data_home / std::string(common::app_identifier) / "logs";
}

} // namespace velor::platform
