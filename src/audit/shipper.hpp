// The audit shipper: one background task that copies the audit log, line by line and in order,
// to the configured sink. It wakes on a timer or when the settings change, reads new complete
// lines from where it stopped, posts them as one batch (Elasticsearch bulk or Loki push) and
// only after a successful delivery moves its position in shipped.cursor. Delivery is at least
// once; Elasticsearch documents carry the line's SHA-256 as id, so a batch sent again replaces
// its documents instead of adding copies.
//
// It follows rotations by the identity (first-line hash) of each file and reads the files
// without the audit log's lock: it only ever takes lines that already end with a line feed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audit/log_files.hpp"
#include "audit/sink_config.hpp"
#include "audit_sink.hpp"
#include "error.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace velor::audit {

inline constexpr std::string_view cursor_file_name = "shipped.cursor";
inline constexpr std::size_t batch_line_limit = 500;

// The shipper's position: the identity of the file being shipped and the offset of the first
// line not yet delivered.
struct Cursor {
    std::optional<std::string> file;
    std::uint64_t offset = 0;
    bool operator==(const Cursor&) const = default;
};

// {"file":...,"offset":...}, compact.
std::string cursor_json(const Cursor& cursor);
// None for anything that is not such an object.
std::optional<Cursor> parse_cursor(std::string_view text);
// shipped.cursor in the audit folder; none when missing or unreadable.
std::optional<Cursor> read_cursor(const std::filesystem::path& audit_folder);
Status write_cursor(const std::filesystem::path& audit_folder, const Cursor& cursor);

// The lines to send from one file.
struct Batch {
    std::vector<std::string> lines;      // at most 500, trailing white space removed
    std::optional<std::string> identity; // of the file they come from
    std::uint64_t offset = 0;            // after the last line taken
    bool more = false;                   // further lines are waiting
    bool stale = false; // the file was rotated or replaced since it was listed: list again
};

// Reads complete lines of `file` from `offset` (from 0 when the offset lies beyond its size).
// Blank lines and lines that are not audit entries are skipped (with a warning) but counted
// in the offset, so one damaged line never stalls shipping.
Result<Batch> read_batch(const AuditFile& file, std::uint64_t offset, bool newer_file_exists);

// The request bodies.
std::string elasticsearch_bulk_body(std::string_view index, const std::vector<std::string>& lines);
std::string loki_push_body(const std::map<std::string, std::string>& labels,
                           const std::vector<std::string>& lines, runtime::WallTime now);

struct PassOutcome {
    enum class Kind : std::uint8_t {
        idle,      // nothing to do (no settings, disabled, up to date)
        delivered, // a batch was delivered or the cursor moved
        retry,     // the files changed under the pass: list them again soon
        failed,
    };
    Kind kind = Kind::idle;
    bool more = false; // delivered: further lines are waiting
    std::optional<AppError> error;
};

// The pause before the next pass: 30 s when idle; 1 s after a delivery with more lines waiting
// (or a retry), else 30 s; after a failure 30 s when the last pause was under 15 s, else
// twice the last pause, at most 600 s.
runtime::Duration next_pause(const PassOutcome& outcome, runtime::Duration last);

struct ShipperOptions {
    runtime::Clock* clock = &runtime::system_clock();
    boost::asio::thread_pool* pool = nullptr; // the file and keyring work runs here
    std::chrono::milliseconds request_timeout = sink_request_timeout;
    // Called with each pause the loop chose, before it waits.
    std::function<void(runtime::Duration)> on_pause;
};

// One pass; a failure is logged as "audit shipping failed" and stored in lastError.
boost::asio::awaitable<PassOutcome> run_ship_pass(AuditSink& sink, const ShipperOptions& options);

// The task body; never returns. The first pass runs 30 s after start or at the first wake-up.
boost::asio::awaitable<void> ship_audit_log(std::shared_ptr<AuditSink> sink,
                                            ShipperOptions options);

// Starts ship_audit_log on the runtime with the real clock and the runtime's blocking pool.
void start_audit_shipper(runtime::Runtime& runtime, std::shared_ptr<AuditSink> sink);

} // namespace velor::audit
