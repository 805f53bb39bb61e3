/*
 * Implements the whole-file writes and reads on POSIX calls. A write creates a temporary file
 * beside the target, either at a fixed name it truncates or at a fresh random name opened
 * exclusively. It writes every byte and fsyncs, using the caller's FileSystemCalls hooks where
 * they are set, then closes the file, renames it over the target and fsyncs the parent folder. Any
 * failure before the rename removes the temporary file. A read opens without blocking, refuses
 * anything that is not a regular file or is over the cap, and reads into a growing buffer until
 * end of file. Every failure is built by io_failure as "path: reason" inside from_io_error.
 */
#include "common/files.hpp"
#include "common/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace velor::common {

namespace fs = std::filesystem;

namespace {

AppError io_failure(const fs::path& path, int error) {
    return from_io_error(fmt::format(
        "{}: {}", path.string(), io_error_text(std::error_code(error, std::generic_category()))));
}

AppError io_failure(const fs::path& path, std::string_view reason) {
    return from_io_error(fmt::format("{}: {}", path.string(), reason));
}


// A hook is used only when `calls` is non-null and that member is set; otherwise the real system
// call runs.
ssize_t call_write(const FileSystemCalls* calls, int fd, const void* data, std::size_t size) {
    return calls && calls->write ? calls->write(fd, data, size) : ::write(fd, data, size);
}
int call_fsync(const FileSystemCalls* calls, int fd) {
    return calls && calls->fsync ? calls->fsync(fd) : ::fsync(fd);
}
int call_rename(const FileSystemCalls* calls, const char* from, const char* to) {
    return calls && calls->rename ? calls->rename(from, to) : ::rename(from, to);
}

// errno of the first failing step, 0 when every byte reached the disk.
int write_all(const FileSystemCalls* calls, int fd, std::string_view content) {
    // A short write hands over fewer bytes than asked, so the loop drops what was written and
    // retries the rest, e.g. 10000 bytes as 8192 then 1808.
    while (!content.empty()) {
        ssize_t n = call_write(calls, fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // fsync comes only after every byte is handed over, so a 0 here means the data is on disk
    // before the rename can expose it.
    return call_fsync(calls, fd) == 0 ? 0 : errno;
}

// Makes the rename itself durable; a failure here loses nothing that was visible before.
void sync_folder(const fs::path& folder) {
    // A bare file name has an empty parent path, which means the current folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

fs::path temp_path_for(const fs::path& target) {
    fs::path temp = target;
    temp += ".tmp";
    return temp;
}

fs::path damaged_path_for(const fs::path& path) {
    fs::path damaged = path;
    damaged += ".damaged";
    return damaged;
}

Status create_folders(const fs::path& folder, FileAccess access) {
    if (folder.empty())
        return ok_status();
    if (access == FileAccess::ordinary) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            return io_failure(folder, ec.value());
        return ok_status();
    }
    // Builds the path one component at a time so that each folder mkdir creates gets 0700, while
    // EEXIST leaves existing ones unchanged; for a/b/c with a present, a/b and then a/b/c are
    // created.
    fs::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return io_failure(prefix, errno);
    }
    // mkdir also reports EEXIST when a plain file holds the name, so stat confirms the end result
    // is a folder.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return io_failure(folder, errno);
    if (!S_ISDIR(st.st_mode))
        return io_failure(folder, ENOTDIR);
    return ok_status();
}

namespace {

// A name no other file beside the target has, created here and now (O_EXCL), so the write
// can never go through a file or link that was there before.
Result<std::pair<fs::path, FileDescriptor>> create_unique_temp(const fs::path& target, int mode) {
    // Only EEXIST tries another name; a short getrandom or any other open error stops at once, and
    // 16 collisions report EEXIST against the target.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return io_failure(target, errno);
        fs::path temp = target.parent_path() /
                        fmt::format(".{}.{:016x}.tmp", target.filename().string(), random);
        FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.get() >= 0)
            return std::pair<fs::path, FileDescriptor>(std::move(temp), std::move(fd));
        if (errno != EEXIST)
            return io_failure(temp, errno);
    }
    return io_failure(target, EEXIST);
}

} // namespace

Status write_file_atomic(const fs::path& target, std::string_view content,
                         const AtomicWriteOptions& options) {
    bool owner_only = options.access == FileAccess::owner_only;
    // Parent folders are always created owner_only, whatever access the file itself has.
    VELOR_CHECK(create_folders(target.parent_path(), FileAccess::owner_only));
    const int mode = owner_only ? 0600 : 0666;
    fs::path temp;
    FileDescriptor fd(-1);
    if (options.unique_temp) {
        VELOR_TRY(auto created, create_unique_temp(target, mode));
        temp = std::move(created.first);
        fd = std::move(created.second);
    } else {
        temp = options.temp_path.value_or(temp_path_for(target));
        // O_TRUNC empties a leftover file at the fixed name, so no old bytes past the new length
        // survive.
        fd = FileDescriptor(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (fd.get() < 0)
            return io_failure(temp, errno);
    }
    int error = 0;
    // A temporary file left over from an earlier run keeps its mode; credentials must not.
    if (owner_only && ::fchmod(fd.get(), 0600) != 0)
        error = errno;
    // The steps run in order and only the first errno is kept; close still runs after a failed
    // step so the descriptor is released.
    if (error == 0)
        error = write_all(options.calls, fd.get(), content);
    if (fd.close() != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return io_failure(temp, error);
    }
    // On failure errno is saved before unlink can overwrite it, and the target keeps its old
    // content.
    if (call_rename(options.calls, temp.c_str(), target.c_str()) != 0) {
        error = errno;
        ::unlink(temp.c_str());
        return io_failure(target, error);
    }
    // The folder sync's result is ignored, because the new content is already on disk.
    sync_folder(target.parent_path());
    return ok_status();
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path,
                                                       std::size_t max_bytes) {
    // Non-blocking open, so that a named pipe in the file's place is refused, not waited on.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Only ENOENT counts as missing; any other open error, such as EACCES, is reported.
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return io_failure(path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return io_failure(path, errno);
    if (!S_ISREG(st.st_mode))
        return io_failure(path, "not a regular file");
    // The size from fstat is checked before any memory is reserved for it.
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
        return io_failure(path, fmt::format("the file is larger than {} bytes", max_bytes));
    std::string content;
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t used = 0;
    for (;;) {
        // The file may grow while it is read: read until the end, up to one byte past the cap.
        if (used == content.size()) {
            if (content.size() > max_bytes)
                return io_failure(path, fmt::format("the file is larger than {} bytes", max_bytes));
            content.resize(
                std::min(std::max<std::size_t>(content.size() * 2, 4096), max_bytes + 1));
        }
        ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return io_failure(path, errno);
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > max_bytes)
        return io_failure(path, fmt::format("the file is larger than {} bytes", max_bytes));
    content.resize(used);
    return std::optional<std::string>(std::move(content));
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    VELOR_TRY(auto content, read_file_if_exists(path, max_bytes));
    // A missing file, nullopt from read_file_if_exists, becomes an ENOENT error here.
    if (!content)
        return io_failure(path, ENOENT);
    return std::move(*content);
}

Result<std::optional<fs::path>> move_aside_damaged(const fs::path& path) {
    fs::path damaged = damaged_path_for(path);
    // rename replaces an existing ".damaged" file in one step; ENOENT means there was nothing to
    // move.
    if (::rename(path.c_str(), damaged.c_str()) != 0) {
        if (errno == ENOENT)
            return std::optional<fs::path>();
        return io_failure(path, errno);
    }
    return std::optional<fs::path>(damaged);
}

} // namespace velor::common
