/*
 * Carries out the audit log's file work: checking that the folder and audit.jsonl can be opened,
 * appending one JSON line per entry with rotation, reading the newest entries and rendering
 * entries as a JSON array. The checking, appending and reading steps take the log's lock and
 * resolve the folder through audit_folder, then work on the files with POSIX calls. An append runs
 * folder creation, the rotation check, open, the full write and close in that order. Each failing
 * stage becomes an io AppError whose detail names that stage. The pool overloads run the blocking
 * forms on a thread pool for callers in coroutines.
 */
#include "audit/steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "audit/log_files.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"

namespace velor::audit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "velor_lib::audit";

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Opens audit.jsonl for appending, creating it when missing; -1 with errno on failure.
int open_for_append(const fs::path& folder) {
    auto path = folder / current_audit_file;
    // O_APPEND places each write at the current end even if the file grew after opening, O_CLOEXEC
    // keeps the descriptor out of child processes, and 0644 applies only when the file is created.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

std::error_code create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec;
}

// Writes all of `data`, repeating interrupted and partial writes.
std::error_code write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        // A write that accepts zero bytes would loop forever, so it ends the loop as io_error,
        // which write_error_text gives its own message.
        if (n == 0)
            return std::make_error_code(std::errc::io_error);
        // Example: 100 bytes with a first write of 60 leaves 40 for the next pass.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string write_error_text(const std::error_code& ec) {
    // A write that accepted nothing has no system error of its own.
    if (ec == std::errc::io_error)
        return "failed to write whole buffer";
    return io_error_text(ec);
}

AppError step_error(std::string_view step, const std::string& text) {
    return AppError::make(ErrorCode::io, "The audit log could not be written.")
        .with_hint("Changes are refused while the audit log is not writable. Check free disk "
                   "space and access to the Velor audit folder (normally ~/.config/Velor/audit).")
        .with_detail(std::string(step) + ": " + text);
}

bool needs_rotation(const fs::path& current, std::size_t line_size) {
    std::error_code ec;
    auto size = fs::file_size(current, ec);
    // A size that cannot be read, or an empty file, never rotates, so an oversized line goes into
    // the current file. Example: with the file 10 bytes under the limit, a 10-byte line still fits
    // and an 11-byte line rotates first.
    return !ec && size != 0 && size + line_size > audit_file_limit;
}

// Runs with the log's lock held by the caller, so no other append can come between the rotation
// check and the write.
Status append_line(const fs::path& folder, std::string_view line) {
    if (auto ec = create_folder(folder))
        return audit_write_error(ec, "create directory");
    if (needs_rotation(folder / current_audit_file, line.size()))
        if (auto ec = rotate_audit_log(folder))
            return audit_write_error(ec, "rotate");
    int fd = open_for_append(folder);
    if (fd < 0)
        return audit_write_error(last_error(), "open");
    auto ec = write_all(fd, line);
    ::close(fd);
    if (ec)
        return step_error("write", write_error_text(ec));
    return ok_status();
}

} // namespace

Result<fs::path> audit_folder(const AuditLog& log) {
    if (log.folder().empty())
        return AppError::make(ErrorCode::internal, "The audit log is not set up.");
    return log.folder();
}

AppError audit_write_error(const std::error_code& error, std::string_view step) {
    return step_error(step, io_error_text(error));
}

Status ensure_audit_writable(const AuditLog& log) {
    std::lock_guard lock(log.lock());
    VELOR_TRY(auto folder, audit_folder(log));
    if (auto ec = create_folder(folder))
        return audit_write_error(ec, "create directory");
    int fd = open_for_append(folder);
    if (fd < 0)
        return audit_write_error(last_error(), "open");
    ::close(fd);
    return ok_status();
}

boost::asio::awaitable<Status> ensure_audit_writable(const AuditLog& log,
                                                     boost::asio::thread_pool& pool) {
    // log is captured by reference, so it must outlive the awaited call.
    co_return co_await runtime::run_blocking(pool, [&log] { return ensure_audit_writable(log); });
}

Status append_audit_entry(const AuditLog& log, const AuditEntry& entry) {
    std::string line;
    // The line is built before the lock is taken, so serialising does not hold other writers back.
    // The newline makes it one JSON-lines record.
    write_audit_entry_json(entry, line);
    line += '\n';
    std::lock_guard lock(log.lock());
    VELOR_TRY(auto folder, audit_folder(log));
    return append_line(folder, line);
}

boost::asio::awaitable<Status> append_audit_entry(const AuditLog& log, AuditEntry entry,
                                                  boost::asio::thread_pool& pool) {
    // entry is a coroutine parameter, so it lives in the frame until the awaited call returns.
    // Capturing it by reference relies on that.
    co_return co_await runtime::run_blocking(
        pool, [&log, &entry] { return append_audit_entry(log, entry); });
}

void log_audit_append_failure(const AppError& error, std::string_view cluster,
                              std::string_view target) {
    log::error(target, "audit entry not written",
               {{"error", error.serialize_compact()}, {"cluster", std::string(cluster)}});
}

boost::asio::awaitable<void> record_change_entry(const AuditLog& log, AuditEntry entry,
                                                 boost::asio::thread_pool& pool,
                                                 std::string_view target) {
    // Copied first because entry is moved into the append and cannot supply the name for the
    // failure log afterwards.
    std::string cluster = entry.cluster_name;
    auto appended = co_await append_audit_entry(log, std::move(entry), pool);
    if (!appended.ok())
        log_audit_append_failure(appended.error(), cluster, target);
}

Result<std::vector<AuditEntry>> audit_recent(const AuditLog& log, std::uint32_t limit) {
    // Example: limit 10 reads 10 entries; limit 100000 reads 5000.
    std::size_t cap = std::min<std::size_t>(limit, audit_recent_cap);
    std::lock_guard lock(log.lock());
    VELOR_TRY(auto folder, audit_folder(log));
    return read_recent_entries(folder, cap);
}

std::string audit_entries_json(const std::vector<AuditEntry>& entries) {
    std::string out = "[";
    // A comma goes before every entry but the first, so an empty vector gives [].
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            out += ',';
        write_audit_entry_json(entries[i], out);
    }
    out += ']';
    return out;
}

} // namespace velor::audit
