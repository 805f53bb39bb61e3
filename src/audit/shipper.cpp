/*
 * Copies new audit log lines to the configured sink, one pass at a time. Each pass first runs
 * prepare_pass on the blocking pool: it loads the sink settings and credential, lists the audit
 * files, finds the file and offset named by shipped.cursor and reads up to 500 complete lines from
 * there. The lines are posted over HTTP, and only after that succeeds is the cursor written to the
 * end of what was taken. ship_audit_log repeats passes, waiting between them for a pause chosen
 * from the last outcome or for a wake-up. Files are matched by their first-line hash, so a
 * rotation between listing and reading is noticed and the pass is retried.
 */
#include "audit/shipper.hpp"

#include "audit/sink_transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/rfc3339.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "logging.hpp"
#include "runtime/select.hpp"
#include "common/file_descriptor.hpp"

namespace velor::audit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::string_view log_target = "velor_lib::audit_sink";

std::error_code last_error() {
    return {errno, std::generic_category()};
}

bool is_trailing_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Strips ASCII white space from the end, including the line's own line feed and any carriage
// return before it.
std::string_view trim_end(std::string_view text) {
    while (!text.empty() && is_trailing_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// The bytes of the file from `offset` to its end.
Result<std::string> read_rest(int fd, std::uint64_t offset, std::uint64_t size) {
    // read_batch clamps `offset` to at most `size` first, so this subtraction cannot wrap.
    std::string text(static_cast<std::size_t>(size - offset), '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        ssize_t n =
            ::pread(fd, text.data() + used, text.size() - used, static_cast<off_t>(offset + used));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return sink_settings_error(last_error(), "read");
        }
        // The file shrank after fstat; only the bytes actually read are kept by the resize below.
        if (n == 0)
            break; // cut short meanwhile
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return text;
}

// A complete line worth sending: UTF-8 and one audit entry.
bool is_shippable(std::string_view line) {
    return common::is_valid_utf8(line) && read_audit_entry(line).ok();
}

// `start` is the file offset of text[0], so `consumed` plus `start` gives positions in the file.
void take_lines(Batch& batch, std::string_view text, const fs::path& path, std::uint64_t start) {
    std::uint64_t consumed = 0;
    // Stops at the batch limit so that batch.offset points at the first line not taken; the next
    // pass starts there.
    while (batch.lines.size() < batch_line_limit) {
        auto feed = text.find('\n', consumed);
        if (feed == std::string_view::npos)
            break; // a line still being written
        // The piece includes its line feed, so a skipped line still moves `consumed` past it.
        auto piece = text.substr(consumed, feed + 1 - consumed);
        auto line = trim_end(piece);
        // A blank line such as "  \r\n" trims to empty and is dropped without a warning; any other
        // line that fails the check is logged with its file offset.
        if (!line.empty() && is_shippable(line))
            batch.lines.emplace_back(line);
        else if (!line.empty())
            log::warn(log_target, "audit line skipped",
                      {{"file", path.string()}, {"offset", std::to_string(start + consumed)}});
        consumed += piece.size();
    }
    // A trailing piece with no line feed is not counted. For example, "a\nb" read from offset 100
    // gives offset 102, so "b" is read again once it is complete.
    batch.offset = start + consumed;
}

// The line's own "time" in nanoseconds since 1970, used as the Loki timestamp. It is none when the
// line is not an object with a parsable time.
std::optional<std::int64_t> line_time_nanos(std::string_view line) {
    auto parsed = common::read_json(line);
    if (!parsed.ok() || !parsed->is_object())
        return std::nullopt;
    auto time = parsed->find("time");
    if (time == parsed->end() || !time->is_string())
        return std::nullopt;
    auto stamp = common::parse_rfc3339(time->get_ref<const std::string&>());
    // Nanoseconds since 1970 fit 64 bits only up to the year 2262.
    if (!stamp.ok() || stamp->seconds > 9'000'000'000 || stamp->seconds < -9'000'000'000)
        return std::nullopt;
    // With |seconds| up to 9e9, this is at most about 9.000000001e18, below 2^63 (about 9.22e18).
    return stamp->seconds * 1'000'000'000 + stamp->nanos;
}

std::int64_t wall_nanos(runtime::WallTime now) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// ---- one pass --------------------------------------------------------------------------

struct Prepared {
    // When set, the pass is over and the other fields are not used.
    std::optional<PassOutcome> done; // the pass ended before anything is sent
    SinkConfig config;
    std::optional<std::string> secret;
    Batch batch;
};

PassOutcome idle() {
    return {PassOutcome::Kind::idle, false, std::nullopt};
}

PassOutcome failed(AppError error) {
    return {PassOutcome::Kind::failed, false, std::move(error)};
}

Prepared ended(PassOutcome outcome) {
    Prepared prepared;
    prepared.done = std::move(outcome);
    return prepared;
}

AppError missing_credential() {
    return AppError::make(ErrorCode::keyring, "The audit sink credential is missing.")
        .with_hint("Enter the password or API key again in the audit sink settings.");
}

// Where shipping resumes: the listed file named by the cursor, else the oldest from 0.
std::pair<std::size_t, std::uint64_t> start_position(const std::vector<AuditFile>& files,
                                                     const std::optional<Cursor>& cursor) {
    // A cursor whose file is not listed, for example one rotated beyond audit.5.jsonl, or a cursor
    // with no file, restarts at the oldest file from 0.
    if (cursor && cursor->file)
        for (std::size_t i = 0; i < files.size(); ++i)
            if (files[i].identity == cursor->file)
                return {i, cursor->offset};
    return {0, 0};
}

// The batch when the current file has nothing new: a move to the next file, or idle.
std::optional<Batch> move_to_next(const std::vector<AuditFile>& files, std::size_t index) {
    // A newer file whose first line is not yet complete has no identity, so the pass stays idle
    // until it can be named.
    if (index + 1 >= files.size() || !files[index + 1].identity)
        return std::nullopt;
    Batch batch;
    batch.identity = files[index + 1].identity;
    batch.offset = 0;
    // An empty batch skips sending, but pass_body still writes the cursor {next identity, 0}.
    // `more` makes the next pause 1 s.
    batch.more = true;
    return batch;
}

Prepared prepare_pass(const AuditSink& sink) {
    auto loaded = load_sink_config(sink.velor_folder());
    if (!loaded.ok())
        return ended(failed(std::move(loaded).error()));
    if (!*loaded || !(*loaded)->enabled)
        return ended(idle());
    Prepared prepared;
    prepared.config = std::move(**loaded);
    // The keyring is read only for authentication kinds that need a secret, and before any file
    // work, so a missing credential fails the pass early.
    if (uses_secret(prepared.config.auth)) {
        auto secret = sink.secret().secret_get();
        if (!secret.ok())
            return ended(failed(std::move(secret).error()));
        if (!*secret)
            return ended(failed(missing_credential()));
        prepared.secret = std::move(*secret);
    }
    const auto& folder = sink.audit_folder();
    auto files = list_audit_files(folder, folder / current_audit_file);
    if (files.empty())
        return ended(idle());
    auto [index, offset] = start_position(files, read_cursor(folder));
    // A newer file exists whenever this is not the last listed file (audit.jsonl).
    auto batch = read_batch(files[index], offset, index + 1 < files.size());
    if (!batch.ok())
        return ended(failed(std::move(batch).error()));
    // The file changed between listing and reading; the result is a retry, so the next pass lists
    // again after 1 s.
    if (batch->stale)
        return ended({PassOutcome::Kind::retry, true, std::nullopt});
    // Nothing was taken and the offset did not move, so this file is done for now.
    if (batch->lines.empty() && batch->offset == offset) {
        auto next = move_to_next(files, index);
        if (!next)
            return ended(idle());
        *batch = std::move(*next);
    }
    prepared.batch = std::move(batch).value();
    return prepared;
}

AppError bulk_refused(const json& item) {
    return AppError::make(ErrorCode::connection, "Elasticsearch refused some audit entries.")
        .with_detail(common::write_compact(item));
}

// The result of one bulk item: {"index": {"status": ..., "error": ...}}.
const json* item_result(const json& item) {
    // For {"index": {...}} this gives the inner object. Anything else gives null and is ignored by
    // check_bulk_answer.
    if (!item.is_object() || item.empty() || !item.begin()->is_object())
        return nullptr;
    return &*item.begin();
}

// A missing or non-integer status counts as transient, so the batch is sent again rather than
// dropped.
bool is_transient(const json& result) {
    auto status = result.find("status");
    if (status == result.end() || !status->is_number_integer())
        return true;
    auto code = status->get<std::int64_t>();
    return code == 429 || code >= 500;
}

// A bulk answer with errors: an item the cluster may accept later (429, 5xx) fails the whole
// batch, which is sent again with the same ids; items refused for good are logged and skipped,
// so that one entry the index will never take does not stall shipping for ever.
Status check_bulk_answer(const std::string& text) {
    auto answer = common::read_json(text, {.allow_trailing_text = false});
    if (!answer.ok())
        return classify_sink_error(net::NetError(
            net::FailureKind::connection, "error decoding response body: " + answer.reason()));
    // Any answer without "errors": true, including a non-object, counts as a full success.
    if (!answer->is_object() || answer->value("errors", json()) != json(true))
        return ok_status();
    auto items = answer->find("items");
    if (items == answer->end() || !items->is_array() || items->empty())
        return bulk_refused(nullptr);
    std::vector<const json*> rejected;
    for (const auto& item : *items) {
        const json* result = item_result(item);
        if (result == nullptr || !result->contains("error"))
            continue;
        if (is_transient(*result))
            return bulk_refused(item);
        rejected.push_back(&item);
    }
    // Errors are claimed but no item carries one, so the batch fails with the first item as
    // detail.
    if (rejected.empty())
        return bulk_refused(items->front());
    for (const json* item : rejected)
        log::warn(log_target, "audit entry rejected by the sink",
                  {{"item", common::write_compact(*item)}});
    return ok_status();
}

net::Request delivery_request(const SinkConfig& config, const Batch& batch, runtime::WallTime now) {
    net::Request request;
    request.method = "POST";
    std::string base(trim_trailing_slashes(target_url(config.target)));
    if (const auto* loki = std::get_if<LokiTarget>(&config.target)) {
        request.url = base + "/loki/api/v1/push";
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = loki_push_body(loki->labels, batch.lines, now);
    } else {
        request.url = base + "/_bulk";
        request.headers.emplace_back("Content-Type", "application/x-ndjson");
        request.body = elasticsearch_bulk_body(std::get<ElasticsearchTarget>(config.target).index,
                                               batch.lines);
    }
    return request;
}

// Steps run in order: client, request, authentication, send, and for Elasticsearch the bulk answer
// check. The first failure is returned, and the cursor then stays where it was.
boost::asio::awaitable<Status> deliver(const Prepared& prepared, const ShipperOptions& options) {
    VELOR_CO_TRY(auto client, sink_http_client(options.request_timeout));
    auto request = delivery_request(prepared.config, prepared.batch, options.clock->wall_now());
    VELOR_CO_TRY(auto authorized,
                 apply_sink_auth(std::move(request), prepared.config, prepared.secret));
    bool elasticsearch = !is_loki(prepared.config.target);
    VELOR_CO_TRY(auto answer,
                 co_await send_sink_request(client, std::move(authorized), elasticsearch));
    if (elasticsearch)
        VELOR_CO_CHECK(check_bulk_answer(answer));
    co_return ok_status();
}

PassOutcome record_failure(AuditSink& sink, AppError error) {
    log::warn(log_target, "audit shipping failed", {{"error", error.serialize_compact()}});
    sink.record_failure(error.message());
    return failed(std::move(error));
}

boost::asio::awaitable<PassOutcome> pass_body(AuditSink& sink, const ShipperOptions& options) {
    auto& pool = *options.pool;
    // The reference capture of `sink` is valid because the task is awaited here before the frame
    // goes on.
    auto prepared = co_await runtime::run_blocking(pool, [&sink] { return prepare_pass(sink); });
    if (prepared.done)
        co_return std::move(*prepared.done);
    // With no lines, for example only skipped lines or a move to the next file, no request is sent
    // but the cursor still advances.
    if (!prepared.batch.lines.empty())
        if (auto sent = co_await deliver(prepared, options); !sent.ok())
            co_return failed(std::move(sent).error());
    // If the lines were sent but this write fails, they are sent again next pass; for
    // Elasticsearch their ids make the copies replace themselves.
    Cursor cursor{prepared.batch.identity, prepared.batch.offset};
    auto written = co_await runtime::run_blocking(
        pool, [&sink, &cursor] { return write_cursor(sink.audit_folder(), cursor); });
    if (!written.ok())
        co_return failed(std::move(written).error());
    sink.record_delivery(audit_time_text(common::UtcTime::from(options.clock->wall_now())),
                         prepared.batch.lines.size());
    co_return PassOutcome{PassOutcome::Kind::delivered, prepared.batch.more, std::nullopt};
}

// Waits for the pause or a wake-up, whichever comes first.
boost::asio::awaitable<void> wait_for_pass(AuditSink& sink, runtime::Clock& clock,
                                           runtime::Duration pause) {
    // The first of the timer and a settings-change notification ends the wait.
    co_await runtime::select(clock.sleep_for(pause), sink.wake_receiver().changed());
}

} // namespace

std::string cursor_json(const Cursor& cursor) {
    common::OrderedJson out = common::OrderedJson::object();
    out["file"] = cursor.file ? common::OrderedJson(*cursor.file) : common::OrderedJson();
    out["offset"] = cursor.offset;
    return common::write_compact(out);
}

std::optional<Cursor> parse_cursor(std::string_view text) {
    auto value = common::read_json(text);
    if (!value.ok() || !value->is_object())
        return std::nullopt;
    auto file = value->find("file");
    auto offset = value->find("offset");
    // Both keys must be present. A cursor that fails here is treated as absent, so shipping
    // restarts at the oldest file.
    if (file == value->end() || offset == value->end() || !(file->is_null() || file->is_string()))
        return std::nullopt;
    auto number = common::json_integer<std::uint64_t>(*offset);
    if (!number.ok())
        return std::nullopt;
    Cursor cursor;
    if (file->is_string())
        cursor.file = file->get<std::string>();
    cursor.offset = *number;
    return cursor;
}

std::optional<Cursor> read_cursor(const fs::path& audit_folder) {
    // The cursor file is read only up to 64 KiB.
    auto text = common::read_file_if_exists(audit_folder / cursor_file_name, 1 << 16);
    if (!text.ok() || !*text)
        return std::nullopt;
    return parse_cursor(**text);
}

Status write_cursor(const fs::path& audit_folder, const Cursor& cursor) {
    auto written = common::write_file_atomic(audit_folder / cursor_file_name, cursor_json(cursor));
    if (!written.ok())
        return sink_settings_error(written.error().detail().value_or(""), "cursor");
    return ok_status();
}

Result<Batch> read_batch(const AuditFile& file, std::uint64_t offset, bool newer_file_exists) {
    Batch batch;
    batch.identity = file.identity;
    common::FileDescriptor fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // Only a file that vanished counts as stale; other open errors fail the pass.
        if (errno != ENOENT)
            return sink_settings_error(last_error(), "open audit log");
        batch.stale = true; // rotated away since it was listed
        return batch;
    }
    // The file at this path may have been rotated since it was listed: never pair the
    // cursor of one file with the lines of another.
    if (file.identity && audit_identity_of_fd(fd.get()) != file.identity) {
        batch.stale = true;
        return batch;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return sink_settings_error(last_error(), "stat");
    auto size = static_cast<std::uint64_t>(st.st_size);
    // For example, a cursor at 900 on a file now 400 bytes long rereads it from 0.
    if (offset > size)
        offset = 0; // replaced or cut short
    VELOR_TRY(auto text, read_rest(fd.get(), offset, size));
    take_lines(batch, text, file.path, offset);
    auto count = batch.lines.size();
    // More is waiting when the batch is full, or when a newer file exists and this read moved the
    // offset. For example, three lines from audit.1.jsonl with audit.jsonl present give more, so
    // the next pause is 1 s.
    batch.more = count == batch_line_limit || (newer_file_exists && count > 0) ||
                 (newer_file_exists && batch.offset != offset);
    return batch;
}

std::string elasticsearch_bulk_body(std::string_view index, const std::vector<std::string>& lines) {
    std::string body;
    for (const auto& line : lines) {
        common::OrderedJson action = common::OrderedJson::object();
        action["index"]["_index"] = index;
        // The id is the line's SHA-256, so the same line sent twice maps to the same document.
        action["index"]["_id"] = common::sha256_hex(line);
        body += common::write_compact(action);
        body += '\n';
        body += line;
        body += '\n';
    }
    return body;
}

std::string loki_push_body(const std::map<std::string, std::string>& labels,
                           const std::vector<std::string>& lines, runtime::WallTime now) {
    auto stream_labels = labels;
    // Set after copying the configured labels, so it overrides any configured "app" label.
    stream_labels["app"] = "velor";
    common::OrderedJson stream = common::OrderedJson::object();
    stream["stream"] = common::OrderedJson::object();
    for (const auto& [name, value] : stream_labels)
        stream["stream"][name] = value;
    stream["values"] = common::OrderedJson::array();
    for (const auto& line : lines) {
        // Lines without a usable time take the pass's current wall time.
        auto nanos = line_time_nanos(line).value_or(wall_nanos(now));
        stream["values"].push_back(common::OrderedJson::array({std::to_string(nanos), line}));
    }
    common::OrderedJson body = common::OrderedJson::object();
    body["streams"] = common::OrderedJson::array({std::move(stream)});
    return common::write_compact(body);
}

// After a failure, pauses grow as 30, 60, 120, 240, 480, 600 s. A failure right after a 1 s pause
// starts again at 30 s.
runtime::Duration next_pause(const PassOutcome& outcome, runtime::Duration last) {
    switch (outcome.kind) {
    case PassOutcome::Kind::idle:
        return 30s;
    case PassOutcome::Kind::delivered:
        return outcome.more ? runtime::Duration(1s) : runtime::Duration(30s);
    case PassOutcome::Kind::retry:
        return 1s;
    case PassOutcome::Kind::failed:
        break;
    }
    if (last < 15s)
        return 30s;
    return std::min<runtime::Duration>(last * 2, 600s);
}

// Exceptions become failed outcomes, except a cancelled operation, which is passed on so that
// stopping the task ends it.
boost::asio::awaitable<PassOutcome> run_ship_pass(AuditSink& sink, const ShipperOptions& options) {
    PassOutcome outcome;
    try {
        outcome = co_await pass_body(sink, options);
    } catch (const boost::system::system_error& error) {
        if (error.code() == boost::asio::error::operation_aborted)
            throw; // the task is being stopped
        outcome = failed(internal_error(error.what()));
    } catch (const std::exception& error) {
        outcome = failed(internal_error(error.what()));
    }
    // Every failed outcome is logged and stored here, whether it came from settings, keyring,
    // files, delivery or an exception. This includes the ones pass_body returns without recording.
    if (outcome.kind == PassOutcome::Kind::failed)
        record_failure(sink, *outcome.error);
    co_return outcome;
}

boost::asio::awaitable<void> ship_audit_log(std::shared_ptr<AuditSink> sink,
                                            ShipperOptions options) {
    // The first wait is 30 s unless a wake-up comes sooner.
    runtime::Duration pause = 30s;
    for (;;) {
        co_await wait_for_pass(*sink, *options.clock, pause);
        auto outcome = co_await run_ship_pass(*sink, options);
        pause = next_pause(outcome, pause);
        if (options.on_pause)
            options.on_pause(pause);
    }
}

void start_audit_shipper(runtime::Runtime& runtime, std::shared_ptr<AuditSink> sink) {
    ShipperOptions options;
    // Only the pool is set; the clock, timeout and on_pause keep their defaults.
    options.pool = &runtime.blocking_pool();
    runtime.spawn_detached(ship_audit_log(std::move(sink), std::move(options)));
}

} // namespace velor::audit
