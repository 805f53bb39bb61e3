#include "host/folders.hpp"

#include "common/files.hpp"
#include "platform/folders.hpp"

namespace velor::host {

namespace fs = std::filesystem;

namespace {

Result<fs::path> as_runtime_error(Result<fs::path> lookup) {
    if (lookup.ok())
        return lookup;
    const auto& error = lookup.error();
    return from_runtime_error(error.detail().value_or(error.message()));
}

} // namespace

HostFolder host_folder_from_word(std::string_view word) {
    if (word == "kubeconfigs")
        return HostFolder::kubeconfigs;
    if (word == "logs")
        return HostFolder::logs;
    return HostFolder::data;
}

Result<fs::path> resolve_host_folder(HostFolder folder) {
    // The data folder is looked up for every folder, the log folder too.
    VELOR_TRY(auto data, as_runtime_error(platform::roaming_folder()));
    switch (folder) {
    case HostFolder::data:
        return data;
    case HostFolder::kubeconfigs:
        return data / "kubeconfigs";
    case HostFolder::logs:
        return as_runtime_error(platform::log_folder());
    }
    return data;
}

Result<fs::path> prepare_host_folder(HostFolder folder) {
    VELOR_TRY(auto path, resolve_host_folder(folder));
    // The program's own folders (and any Velor folder they create) are the user's alone.
    VELOR_CHECK(common::create_folders(path, common::FileAccess::owner_only));
    std::error_code ec;
    auto absolute = fs::absolute(path, ec);
    if (ec)
        return from_io_error(ec);
    return absolute;
}

} // namespace velor::host
