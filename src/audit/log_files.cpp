#include "audit/log_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/files.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "common/file_descriptor.hpp"

namespace velor::audit {

namespace fs = std::filesystem;

namespace {

// A file larger than this is no audit file of ours (they rotate at 5 MiB); reading it whole
// would only risk the memory of the program.
constexpr std::size_t read_cap = std::size_t{1} << 30;

} // namespace

fs::path rotated_audit_file(const fs::path& folder, int n) {
    return folder / ("audit." + std::to_string(n) + ".jsonl");
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

std::error_code rotate_audit_log(const fs::path& folder) {
    std::error_code ec;
    auto oldest = rotated_audit_file(folder, kept_rotations);
    if (path_exists(oldest) && !fs::remove(oldest, ec) && ec)
        return ec;
    for (int n = kept_rotations - 1; n >= 1; --n) {
        auto from = rotated_audit_file(folder, n);
        if (!path_exists(from))
            continue;
        fs::rename(from, rotated_audit_file(folder, n + 1), ec);
        if (ec)
            return ec;
    }
    fs::rename(folder / current_audit_file, rotated_audit_file(folder, 1), ec);
    return ec;
}

std::optional<std::string> audit_identity_of_fd(int fd) {
    std::string line;
    std::array<char, 8192> buffer{};
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            return std::nullopt; // no line feed yet
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        auto feed = chunk.find('\n');
        line.append(chunk.substr(0, feed == std::string_view::npos ? chunk.size() : feed + 1));
        if (feed != std::string_view::npos)
            break;
        offset += n;
    }
    // Bytes that are not UTF-8 still name the file: without a name the shipper could neither
    // keep its place in it nor move past it.
    return common::sha256_hex(line);
}

std::optional<std::string> audit_file_identity(const fs::path& path) {
    common::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    return audit_identity_of_fd(fd.get());
}

std::vector<AuditFile> list_audit_files(const fs::path& folder, const fs::path& current) {
    std::vector<AuditFile> files;
    for (int n = kept_rotations; n >= 1; --n) {
        auto path = rotated_audit_file(folder, n);
        if (path_exists(path))
            files.push_back({path, audit_file_identity(path)});
    }
    if (path_exists(current))
        files.push_back({current, audit_file_identity(current)});
    return files;
}

std::vector<std::string_view> split_audit_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto feed = text.find('\n');
        auto line = text.substr(0, feed);
        if (feed != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos)
            break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

std::vector<AuditEntry> read_recent_entries(const fs::path& folder, std::size_t limit) {
    std::vector<AuditEntry> result;
    if (limit == 0)
        return result;
    for (int n = 0; n <= kept_rotations && result.size() < limit; ++n) {
        auto path = n == 0 ? folder / current_audit_file : rotated_audit_file(folder, n);
        auto text = common::read_file_if_exists(path, read_cap);
        // A file that is not UTF-8 text as a whole gives nothing; within one that is, lines
        // are judged one by one, so one damaged line never hides the rest of its file.
        if (!text.ok() || !*text || !common::is_valid_utf8(**text))
            continue;
        auto lines = split_audit_lines(**text);
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            auto entry = read_audit_entry(*line);
            if (entry.ok())
                result.push_back(std::move(entry).value());
        }
    }
    if (result.size() > limit)
        result.resize(limit);
    return result;
}

} // namespace velor::audit
