// Whole-file reads and writes for settings and records. Writes go to a temporary file beside
// the target, are flushed to disk and renamed over the target, so a reader sees the old file or
// the new one and a failure leaves the old one in place. These calls block: run them on the
// blocking pool.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velor::common {

enum class FileAccess {
    ordinary,   // files as the user's umask makes them (folders written into are made 0700)
    owner_only, // credentials: files 0600, folders created for them 0700
};

// The system calls of an atomic write that can fail after the temporary file exists; empty
// members call the system. Tests set one to make that step fail.
struct FileSystemCalls {
    std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
    std::function<int(int fd)> fsync;
    std::function<int(const char* from, const char* to)> rename;
};

struct AtomicWriteOptions {
    FileAccess access = FileAccess::ordinary;
    // Where the text is written first; by default `temp_path_for(target)`.
    std::optional<std::filesystem::path> temp_path;
    // A temporary file of a fresh name beside the target (".<name>.<random>.tmp", created
    // exclusively): for files the user chose, where "<name>.tmp" may be one of their own.
    bool unique_temp = false;
    const FileSystemCalls* calls = nullptr;
};

// "<name>.tmp" beside the target: preferences.json -> preferences.json.tmp.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Creates the folder and its missing parents; with owner_only each one created gets 0700
// (folders that exist already are left as they are).
Status create_folders(const std::filesystem::path& folder, FileAccess access);

// Writes `content` to `target` through the temporary file, creating missing parent folders
// 0700 (they are the program's own, as the Velor folder, whichever file is written first).
// On failure the temporary file is removed and the target keeps its old content; the error is
// `from_io_error` with the path and the system's reason as detail.
Status write_file_atomic(const std::filesystem::path& target, std::string_view content,
                         const AtomicWriteOptions& options = {});

// The whole content of a regular file of at most `max_bytes` bytes. A missing file, a folder or
// device, a larger file and every read failure are `from_io_error` errors naming the path.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// As `read_file`, but a file that does not exist gives nullopt instead of an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t max_bytes);

// "<name>.damaged" beside the file: settings.json -> settings.json.damaged.
std::filesystem::path damaged_path_for(const std::filesystem::path& path);

// Moves a file that could not be read or parsed out of the way as "<name>.damaged" (replacing an
// older one), so that the next write does not destroy what the user may still want to rescue.
// Gives the new path for the caller's warning, or nullopt when the file did not exist.
Result<std::optional<std::filesystem::path>> move_aside_damaged(const std::filesystem::path& path);

} // namespace velor::common
