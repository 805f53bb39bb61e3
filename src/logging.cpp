/*
 * Sends filtered log events to a per-day file in one folder through a single background writer
 * thread. An event is checked against a filter of directives (usually parsed from VELOR_LOG),
 * formatted as one line with a UTC timestamp, a level label and the calling thread's span chain,
 * then passed to the redacting writer, which pushes the redacted text onto a bounded line queue.
 * The writer thread takes the queued lines in batches and appends them to a RollingFileWriter,
 * which starts a new file at each UTC day and caps how many log files the folder keeps. At
 * start-up the folder is created, files dated too far back are removed and today's file is opened
 * before the thread starts. One logger per process is installed through an atomic pointer and is
 * never freed; the free functions enabled and event do nothing until it is installed.
 */
#include "logging.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/rfc3339.hpp"
#include "common/utf8.hpp"
#include "redact.hpp"

namespace velor::log {

namespace chrono = std::chrono;
namespace common = velor::common;
namespace fs = std::filesystem;

namespace {

// The dated file name is built from these two parts, but apply_file_limit matches any name that
// starts with the prefix and ends with the suffix, so it counts more files than the
// "velor.<date>.log" form.
constexpr std::string_view file_prefix = "velor";
constexpr std::string_view file_suffix = "log";
// Lines are gathered and written in chunks of about this size.
constexpr std::size_t write_chunk = 64 * 1024;

// Each label is five characters wide, with shorter ones padded by a leading space so that messages
// line up; a value outside the enum gives five spaces.
std::string_view level_label(Level level) {
    switch (level) {
    case Level::error:
        return "ERROR";
    case Level::warn:
        return " WARN";
    case Level::info:
        return " INFO";
    case Level::debug:
        return "DEBUG";
    case Level::trace:
        return "TRACE";
    }
    return "     ";
}

// RFC 3339 in UTC with six fractional digits: 2026-03-01T12:34:56.123456Z.
void append_timestamp(std::string& out, chrono::system_clock::time_point now) {
    // When formatting fails the timestamp is left out, and the line then begins with the
    // separating space.
    if (auto text =
            common::format_rfc3339(common::UtcTime::from(now), common::FractionDigits::micros))
        out += *text;
}

// " a=1 b=2" with `leading`, "a=1 b=2" without.
void append_fields(std::string& out, std::initializer_list<Field> fields, bool leading) {
    for (const auto& field : fields) {
        // Only the first field depends on `leading`; every later field is always preceded by a
        // space. Values are written as they are, without quoting or escaping.
        if (leading)
            out += ' ';
        leading = true;
        out += field.name;
        out += '=';
        out += field.value;
    }
}

std::string format_line(chrono::system_clock::time_point now, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
    std::string line;
    // The 64 extra bytes allow for the timestamp, the level label and the separators.
    line.reserve(64 + target.size() + message.size());
    append_timestamp(line, now);
    line += ' ';
    line += level_label(level);
    line += ' ';
    // With spans "req{id=7}" and then "load" open, the line reads "<time>  INFO req{id=7}:load:
    // <target>: <message> a=1".
    if (const Span* span = Span::current()) {
        line += span->prefix();
        line += ' ';
    }
    line += target;
    line += ": ";
    line += message;
    append_fields(line, fields, true);
    line += '\n';
    return line;
}

std::string_view trim(std::string_view text) {
    // Text made only of whitespace yields an empty view, which Filter::parse skips as an empty
    // directive.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The four-iterator form treats different lengths as unequal. Only ASCII letters are folded.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Each thread has its own chain of open spans, linked through parent_.
thread_local const Span* current_span = nullptr;

} // namespace

// ---- spans ----

Span::Span(std::string_view name, std::initializer_list<Field> fields) : parent_(current_span) {
    // The prefix is copied from the parent, so it holds the whole chain: inside "req{id=7}:",
    // Span("load") gives "req{id=7}:load:". Spans must end in the reverse order they began, on the
    // thread that made them, because the destructor restores the parent and not whatever span was
    // current.
    if (parent_ != nullptr)
        prefix_ = parent_->prefix_;
    prefix_ += name;
    if (fields.size() > 0) {
        prefix_ += '{';
        append_fields(prefix_, fields, false);
        prefix_ += '}';
    }
    prefix_ += ':';
    current_span = this;
}

Span::~Span() {
    current_span = parent_;
}

const Span* Span::current() {
    return current_span;
}

// ---- filter ----

namespace {

std::optional<LevelFilter> parse_level(std::string_view text) {
    // A single digit from 0 to 5 is cast straight to LevelFilter by value. Names are matched
    // case-insensitively, and no other spelling (for example "warning") is accepted.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
        return static_cast<LevelFilter>(text[0] - '0');
    static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names = {{
        {"off", LevelFilter::off},
        {"error", LevelFilter::error},
        {"warn", LevelFilter::warn},
        {"info", LevelFilter::info},
        {"debug", LevelFilter::debug},
        {"trace", LevelFilter::trace},
    }};
    for (const auto& [name, level] : names) {
        if (equals_ignoring_case(text, name))
            return level;
    }
    return std::nullopt;
}

// Span conditions ("target[span{field=value}]") are not supported: such a directive does not
// parse, like any other malformed one.
bool is_valid_target(std::string_view target) {
    // The target text is later matched as a plain string prefix, so it must not contain whitespace
    // or any of the separators used by the directive syntax.
    return !target.empty() && target.find_first_of(" \t\r\n[]{}=,") == std::string_view::npos;
}

AppError invalid_directive(std::string_view directive) {
    return AppError::make(ErrorCode::invalid_input, "The log filter directive is not valid.")
        .with_detail(std::string(directive));
}

} // namespace

Result<Filter> Filter::parse(std::string_view directives) {
    // An empty or all-comma string parses to a filter with no directives, and allows() rejects
    // everything with it. A VELOR_LOG that is set but empty therefore turns logging off.
    Filter filter;
    std::size_t start = 0;
    // Using <= lets the last piece after the final comma be read; start then moves past the end
    // and the loop stops.
    while (start <= directives.size()) {
        auto comma = directives.find(',', start);
        if (comma == std::string_view::npos)
            comma = directives.size();
        const auto piece = trim(directives.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty())
            continue;
        Directive directive;
        const auto equals = piece.find('=');
        // Without '=' the piece is either a level for every target or a bare target at trace. A
        // level name wins, so "info" can never be read as a target.
        if (equals == std::string_view::npos) {
            if (auto level = parse_level(piece)) {
                directive.level = *level;
            } else if (is_valid_target(piece)) {
                directive = {std::string(piece), LevelFilter::trace};
            } else {
                // One bad piece fails the whole parse, and from_env then falls back to "info".
                return invalid_directive(piece);
            }
        } else {
            const auto target = piece.substr(0, equals);
            const auto level = parse_level(piece.substr(equals + 1));
            // An empty target, as in "=debug", also fails here.
            if (!level || !is_valid_target(target))
                return invalid_directive(piece);
            directive = {std::string(target), *level};
        }
        // max_level_ is the highest level any directive allows; allows() uses it to reject quickly
        // before it scans the directives.
        filter.max_level_ = std::max(filter.max_level_, directive.level);
        filter.directives_.push_back(std::move(directive));
    }
    return filter;
}

Filter Filter::from_env(std::optional<std::string_view> value) {
    // An unset value, invalid UTF-8 or a parse error all lead to the bare "info" filter.
    if (value && common::is_valid_utf8(*value)) {
        if (auto parsed = parse(*value); parsed.ok())
            return std::move(parsed).value();
    }
    return parse("info").value();
}

bool Filter::allows(Level level, std::string_view target) const {
    // The check compares the numeric values of Level and LevelFilter.
    if (static_cast<int>(level) > static_cast<int>(max_level_))
        return false;
    // The longest matching target wins; a bare level is the least specific; among equals the
    // later directive wins.
    const Directive* best = nullptr;
    std::size_t best_rank = 0;
    for (const auto& directive : directives_) {
        // Matching is a plain prefix test, so "velor::k" also matches "velor::kube". With
        // "warn,velor::kube=debug", a debug event for "velor::kube::watch" ranks the second
        // directive at 12 over the bare level at 0 and is allowed; for "velor::app" only "warn"
        // matches, so it is dropped.
        if (!directive.target.empty() && !target.starts_with(directive.target))
            continue;
        const std::size_t rank = directive.target.empty() ? 0 : directive.target.size() + 1;
        // Using >= lets a later directive replace an earlier one of the same rank.
        if (best == nullptr || rank >= best_rank) {
            best = &directive;
            best_rank = rank;
        }
    }
    return best != nullptr && static_cast<int>(level) <= static_cast<int>(best->level);
}

// ---- clocks and file times ----

LogClock system_log_clock() {
    // now() is UTC system time and decides the day used in file names. local_date() gives the
    // local calendar date and is used only by the start-up sweep; tm_year counts from 1900 and
    // tm_mon from 0.
    return LogClock{
        [] { return chrono::system_clock::now(); },
        [] {
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            return chrono::year_month_day{chrono::year(local.tm_year + 1900),
                                          chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                          chrono::day(static_cast<unsigned>(local.tm_mday))};
        },
    };
}

// Returns the birth time when the filesystem reports it and the modification time otherwise. It
// returns nothing when statx fails or neither time is available, and such a file is then left out
// of the file limit.
std::optional<chrono::system_clock::time_point> file_creation_time(const fs::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &info) !=
        0)
        return std::nullopt;
    const statx_timestamp* stamp = nullptr;
    if ((info.stx_mask & STATX_BTIME) != 0)
        stamp = &info.stx_btime;
    else if ((info.stx_mask & STATX_MTIME) != 0)
        stamp = &info.stx_mtime;
    else
        return std::nullopt;
    // Seconds and nanoseconds are combined and then cast to the system clock's resolution, which
    // truncates if that resolution is coarser.
    const auto since_epoch = chrono::seconds(stamp->tv_sec) + chrono::nanoseconds(stamp->tv_nsec);
    return chrono::system_clock::time_point(
        chrono::duration_cast<chrono::system_clock::duration>(since_epoch));
}

// ---- queue and writer ----

bool LineQueue::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        // A closed queue refuses lines without counting them as dropped. A full queue discards the
        // line and increments dropped_, a counter that needs no ordering.
        if (closed_)
            return false;
        if (lines_.size() >= capacity_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        lines_.push_back(std::move(line));
        // pushed_ counts only lines the queue accepted; wait_written compares it with completed_.
        ++pushed_;
    }
    ready_.notify_one();
    return true;
}

void LineQueue::pop_all(std::vector<std::string>& out) {
    out.clear();
    std::unique_lock lock(mutex_);
    // The whole buffer is swapped out, so producers keep pushing into an empty vector while the
    // batch is written. Lines still queued when the queue closes are handed out first. An empty
    // result comes only after close, and it ends the writer loop.
    ready_.wait(lock, [this] { return !lines_.empty() || closed_; });
    out.swap(lines_);
}

void LineQueue::complete(std::size_t count) {
    {
        std::lock_guard lock(mutex_);
        // The writer thread reports each batch here even when writing it threw, so waiters are
        // never left hanging on lost lines.
        completed_ += count;
    }
    written_.notify_all();
}

void LineQueue::wait_written() {
    std::unique_lock lock(mutex_);
    // pushed_ is read once, so lines pushed after this call do not make the wait longer.
    const auto target = pushed_;
    written_.wait(lock, [&] { return completed_ >= target; });
}

void LineQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // notify_all wakes the writer thread so it can drain the queue and exit.
    ready_.notify_all();
}

std::size_t RedactingLogWriter::write(std::string_view bytes) {
    // redact() turns invalid UTF-8 sequences into U+FFFD before it masks.
    queue_.push(redact(bytes));
    // Returns the full input length even when the line was dropped or refused, so callers never
    // see a short write.
    return bytes.size();
}

// ---- files ----

namespace {

std::string log_file_name(chrono::sys_days day) {
    const chrono::year_month_day date{day};
    std::array<char, 32> text{};
    // Yields "velor.<YYYY-MM-DD>.log" for the UTC day. If snprintf fails, n is negative and the
    // name is empty.
    const int n = std::snprintf(text.data(), text.size(), "%.*s.%04d-%02u-%02u.%.*s",
                                static_cast<int>(file_prefix.size()), file_prefix.data(),
                                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()),
                                static_cast<int>(file_suffix.size()), file_suffix.data());
    return std::string(text.data(), static_cast<std::size_t>(std::max(n, 0)));
}

// "YYYY-MM-DD" as a calendar date.
std::optional<chrono::year_month_day> parse_log_date(std::string_view text) {
    // Only the exact 10-character form with digit fields is read. date.ok() rejects values such as
    // month 13 or the 30th of February.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    int parts[3] = {0, 0, 0};
    const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
    for (int i = 0; i < 3; ++i) {
        for (std::size_t k = 0; k < spans[i].second; ++k) {
            const char c = text[spans[i].first + k];
            if (c < '0' || c > '9')
                return std::nullopt;
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    const chrono::year_month_day date{chrono::year(parts[0]),
                                      chrono::month(static_cast<unsigned>(parts[1])),
                                      chrono::day(static_cast<unsigned>(parts[2]))};
    if (!date.ok())
        return std::nullopt;
    return date;
}

// Start-up sweep: removes "velor.<date>.log" files whose date is before the local date minus
// four days. Every failure leaves the file alone.
void sweep_old_logs(const fs::path& folder, chrono::year_month_day local_today) {
    // Only dates strictly before the cutoff are removed. With a four-day age and today as day 10,
    // the cutoff is day 6: day 5 goes and day 6 stays.
    const chrono::year_month_day cutoff{chrono::sys_days(local_today) -
                                        chrono::days(sweep_age_days)};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An error opening or advancing the iterator ends the sweep silently.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = common::decode_utf8_lossy(it->path().filename().native());
        // The size check keeps the substr below valid: 6 characters for "velor." plus 4 for
        // ".log".
        if (name.size() < 10 || !name.starts_with("velor.") || !name.ends_with(".log"))
            continue;
        const auto date = parse_log_date(std::string_view(name).substr(6, name.size() - 10));
        if (date && *date < cutoff)
            ::unlink(it->path().c_str()); // a file only; a folder of that name stays
    }
}

// The file limit: with five or more regular files named velor*log, removes the oldest by
// creation time until four remain, so the file about to be opened makes five.
void apply_file_limit(const fs::path& folder, const CreationTime& creation_time) {
    std::vector<std::pair<chrono::system_clock::time_point, fs::path>> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        // Names that are not valid UTF-8, are not regular files, or have no creation time are not
        // counted toward the limit.
        const std::string name = it->path().filename().native();
        if (!name.starts_with(file_prefix) || !name.ends_with(file_suffix) ||
            !common::is_valid_utf8(name))
            continue;
        std::error_code status_error;
        if (!fs::is_regular_file(it->status(status_error)) || status_error)
            continue;
        if (auto created = creation_time(it->path()))
            files.emplace_back(*created, it->path());
    }
    if (files.size() < max_log_files)
        return;
    std::sort(files.begin(), files.end());
    // With a limit of five and seven matching files, excess is 3, so the three oldest go and four
    // remain. Files are ordered by time and then by path, and a failed unlink simply leaves more
    // files than the limit.
    const std::size_t excess = files.size() - (max_log_files - 1);
    for (std::size_t i = 0; i < excess; ++i)
        ::unlink(files[i].second.c_str());
}

// The daily file, owned by the writer thread.
class RollingFileWriter {
public:
    RollingFileWriter(fs::path folder, LogClock clock, CreationTime creation_time)
        : folder_(std::move(folder)), clock_(std::move(clock)),
          creation_time_(std::move(creation_time)) {}
    ~RollingFileWriter() {
        flush();
        if (fd_ >= 0)
            ::close(fd_);
    }
    RollingFileWriter(const RollingFileWriter&) = delete;
    RollingFileWriter& operator=(const RollingFileWriter&) = delete;

    // Applies the file limit and opens (or continues) today's file.
    Status open() { return open_for(chrono::floor<chrono::days>(clock_.now())); }

    void write(std::string_view line) {
        const auto today = chrono::floor<chrono::days>(clock_.now());
        // Only a later UTC day triggers the roll; a clock moving backwards keeps the current file.
        if (today > day_) {
            // The first write after midnight UTC starts the new day's file. If it cannot be
            // opened, logging goes on in the old one until the next day.
            flush();
            if (!open_for(today).ok())
                day_ = today;
        }
        pending_ += line;
        // Lines wait in pending_ until about write_chunk bytes build up; the writer thread also
        // flushes after every batch.
        if (pending_.size() >= write_chunk)
            flush();
    }

    // Write failures are not reported: the lines are lost, logging goes on.
    void flush() {
        std::size_t done = 0;
        // A partial write continues from where it stopped and EINTR retries. Any other failure, a
        // zero-length write, or having no open file (fd_ of -1) discards the rest of the pending
        // text.
        while (fd_ >= 0 && done < pending_.size()) {
            const auto n = ::write(fd_, pending_.data() + done, pending_.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        pending_.clear();
    }

private:
    Status open_for(chrono::sys_days day) {
        // The file limit is applied before every open, including the daily roll.
        apply_file_limit(folder_, creation_time_);
        const fs::path path = folder_ / log_file_name(day);
        // Log lines may name clusters, users and hosts: the file is the user's alone.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            const std::error_code ec(errno, std::generic_category());
            return AppError::make(ErrorCode::io, "The log file could not be opened.")
                .with_detail(path.string() + ": " + io_error_text(ec));
        }
        // The old descriptor is closed only after the new file opens, so a failed open keeps the
        // old file in use.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
        day_ = day;
        return ok_status();
    }

    fs::path folder_;
    LogClock clock_;
    CreationTime creation_time_;
    int fd_ = -1;
    chrono::sys_days day_{};
    std::string pending_;
};

} // namespace

// ---- logger ----

Logger::Logger(LoggerOptions options, Filter filter)
    : clock_(std::move(options.clock)), filter_(std::move(filter)), queue_(options.queue_capacity) {
}

Logger::~Logger() {
    stop();
}

Result<std::unique_ptr<Logger>> Logger::start(LoggerOptions options) {
    std::error_code ec;
    // The folder is created, old logs are swept and today's file is opened before any Logger or
    // thread exists, so a failure here returns an error with no thread left running.
    fs::create_directories(options.folder, ec);
    if (ec || !fs::is_directory(options.folder)) {
        // The folder exists but is not a directory when there is no error code; not_a_directory
        // supplies the detail text.
        if (!ec)
            ec = std::make_error_code(std::errc::not_a_directory);
        return AppError::make(ErrorCode::io, "The log folder could not be created.")
            .with_detail(options.folder.string() + ": " + io_error_text(ec));
    }
    sweep_old_logs(options.folder, options.clock.local_date());
    auto file =
        std::make_unique<RollingFileWriter>(options.folder, options.clock, options.creation_time);
    VELOR_CHECK(file->open());

    auto filter = Filter::from_env(options.filter);
    std::unique_ptr<Logger> logger(new Logger(std::move(options), std::move(filter)));
    try {
        // The thread points at the logger's queue and owns the file writer. stop() joins the
        // thread before the queue is destroyed, and the file writer's destructor flushes and
        // closes the file when the thread ends.
        logger->thread_ = std::thread([queue = &logger->queue_, file = std::move(file)] {
            std::vector<std::string> batch;
            for (queue->pop_all(batch); !batch.empty(); queue->pop_all(batch)) {
                try {
                    for (const auto& line : batch)
                        file->write(line);
                    file->flush();
                } catch (const std::exception&) {
                    // Out of memory while writing: these lines are lost, logging goes on.
                }
                queue->complete(batch.size());
            }
        });
    } catch (const std::system_error& e) {
        // If the thread cannot start, the logger is destroyed on return; stop() then closes the
        // queue and finds no thread to join.
        return internal_error(std::string("the log writer thread could not be started: ") +
                              e.what());
    }
    return logger;
}

bool Logger::enabled(Level level, std::string_view target) const {
    return filter_.allows(level, target);
}

void Logger::event(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
    // The filter is checked before formatting, so disabled events build no string.
    if (!enabled(level, target))
        return;
    writer_.write(format_line(clock_.now(), level, target, message, fields));
}

void Logger::flush() {
    // Blocks until every line accepted before the call has been handled by the writer thread,
    // whether it was written or lost.
    queue_.wait_written();
}

void Logger::stop() {
    // call_once lets both the destructor and the guard stop the logger; the join waits until the
    // queue has drained.
    std::call_once(stopped_, [this] {
        queue_.close();
        if (thread_.joinable())
            thread_.join();
    });
}

// ---- the process-wide logger ----

namespace {

// Acquire and release ordering ensure that a thread which sees the pointer also sees a fully
// started logger.
std::atomic<Logger*> installed{nullptr};

AppError already_installed() {
    return internal_error("a process-wide logger is already installed");
}

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    // Returning nullopt separates an unset variable from an empty one, which from_env treats
    // differently.
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

} // namespace

bool enabled(Level level, std::string_view target) {
    const Logger* logger = installed.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    if (Logger* logger = installed.load(std::memory_order_acquire))
        logger->event(level, target, message, fields);
}

Result<std::shared_ptr<LogWriterGuard>> init_logging(const fs::path& folder) {
    // The early check avoids starting a second writer thread in the usual case. The
    // compare-exchange below settles a race, and the logger that loses it is stopped and destroyed
    // when it leaves scope.
    if (installed.load(std::memory_order_acquire) != nullptr)
        return already_installed();
    LoggerOptions options;
    options.folder = folder;
    options.filter = environment_value("VELOR_LOG");
    VELOR_TRY(auto logger, Logger::start(std::move(options)));
    Logger* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel))
        return already_installed();
    // The logger lives to the end of the process (any thread may still be logging); the
    // guard only stops its writer thread.
    Logger& kept = *logger.release();
    return std::make_shared<LogWriterGuard>(kept);
}

} // namespace velor::log
