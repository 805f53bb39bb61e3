// The audit steps every change command runs around its change:
//
//   1. ensure_audit_writable: before anything is changed; an error refuses the change and is
//      the command's answer.
//   2. the change itself (dry runs are not recorded);
//   3. change_hash of the change value, then new_audit_entry / new_object_audit_entry with the
//      outcome;
//   4. append_audit_entry; a failure there is logged with log_audit_append_failure and never
//      changes the command's result.
//
// The functions taking a thread pool run the file work there, for callers in coroutines; the
// plain forms block and take the log's lock only for their own duration.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audit/change_hash.hpp"
#include "audit/entry.hpp"
#include "audit_log.hpp"
#include "error.hpp"

namespace velor::audit {

inline constexpr std::size_t audit_recent_cap = 5000;

// The folder of the log, or the internal error "The audit log is not set up.".
Result<std::filesystem::path> audit_folder(const AuditLog& log);

// io "The audit log could not be written." with the fixed hint and "<step>: <error>" as detail.
AppError audit_write_error(const std::error_code& error, std::string_view step);

// Creates the folder and opens audit.jsonl for appending (creating it), then closes it.
Status ensure_audit_writable(const AuditLog& log);
boost::asio::awaitable<Status> ensure_audit_writable(const AuditLog& log,
                                                     boost::asio::thread_pool& pool);

// Appends the entry as one line, rotating first when the line would take a non-empty
// audit.jsonl past 5 MiB.
Status append_audit_entry(const AuditLog& log, const AuditEntry& entry);
boost::asio::awaitable<Status> append_audit_entry(const AuditLog& log, AuditEntry entry,
                                                  boost::asio::thread_pool& pool);

// The ERROR event "audit entry not written" with the fields error and cluster, under the log
// target of the module that made the change.
void log_audit_append_failure(const AppError& error, std::string_view cluster,
                              std::string_view log_target = "velor_lib::audit");

// The last step of a change: appends the entry on the pool; a failure is only logged (with the
// entry's cluster name) and never changes the change's result.
boost::asio::awaitable<void> record_change_entry(const AuditLog& log, AuditEntry entry,
                                                 boost::asio::thread_pool& pool,
                                                 std::string_view log_target);

// The newest entries, newest first, at most min(limit, 5000).
Result<std::vector<AuditEntry>> audit_recent(const AuditLog& log, std::uint32_t limit);

// The entries as a compact JSON array, each written as write_audit_entry_json writes it.
std::string audit_entries_json(const std::vector<AuditEntry>& entries);

} // namespace velor::audit
