// The files of the audit log: audit.jsonl (current) and audit.1.jsonl to audit.5.jsonl (older,
// audit.5.jsonl the oldest), their rotation, and reading them back. These calls do no locking:
// the audit steps call them under the log's lock; the shipper reads without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "audit/entry.hpp"

namespace velor::audit {

inline constexpr std::uintmax_t audit_file_limit = 5'242'880; // 5 MiB
inline constexpr int kept_rotations = 5;
inline constexpr std::string_view current_audit_file = "audit.jsonl";

// "audit.{n}.jsonl" in the folder.
std::filesystem::path rotated_audit_file(const std::filesystem::path& folder, int n);

// True when the file system can report the path's metadata.
bool path_exists(const std::filesystem::path& path);

// Drops audit.5.jsonl, moves audit.{n}.jsonl up by one (n = 4 .. 1) and audit.jsonl to
// audit.1.jsonl; stops at the first failing step with its error.
std::error_code rotate_audit_log(const std::filesystem::path& folder);

// The SHA-256 (hex) of the file's first line including its line feed; none when the file is
// empty, has no complete first line or cannot be read (bytes that are not UTF-8 are hashed as
// they are). Rotation renames without changing content, so the identity follows a file through
// its renames.
std::optional<std::string> audit_file_identity(const std::filesystem::path& path);
// The same for the start of an open file's content (read from offset 0).
std::optional<std::string> audit_identity_of_fd(int fd);

struct AuditFile {
    std::filesystem::path path;
    std::optional<std::string> identity;
};

// The audit files that exist, oldest first: audit.5.jsonl .. audit.1.jsonl, then audit.jsonl
// (`current`).
std::vector<AuditFile> list_audit_files(const std::filesystem::path& folder,
                                        const std::filesystem::path& current);

// The lines of a text split at line feeds (a carriage return before one dropped); a last piece
// without a line feed is included.
std::vector<std::string_view> split_audit_lines(std::string_view text);

// The newest entries, newest first, at most `limit`: files are visited newest first and only
// until enough entries are found. Missing or unreadable files, files that are not UTF-8 text and
// lines that are not valid entries (blank, cut off, damaged) are skipped.
std::vector<AuditEntry> read_recent_entries(const std::filesystem::path& folder, std::size_t limit);

} // namespace velor::audit
