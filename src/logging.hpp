// Structured logging: events with a level, a target, a message and named fields, written by a
// background thread to one file a day, every line passed through redact() first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.hpp"

namespace velor::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// What a filter directive lets through: nothing, or a level and everything more severe.
enum class LevelFilter { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Field {
    std::string_view name;
    std::string value;
};

// The program's own targets: "velor_lib" and "velor_lib::<module>".
inline constexpr std::string_view lib_target = "velor_lib";

// True when an event of this level and target would be written (cheap; check before
// building expensive fields).
bool enabled(Level level, std::string_view target);

// Logs one event. Before init_logging has run, events go nowhere.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    event(Level::error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    event(Level::warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    event(Level::info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    event(Level::debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    event(Level::trace, target, message, fields);
}

// A named scope with fields on the current thread: events logged while it lives are prefixed
// with "name{a=1 b=2}:" (outermost span first). Create and destroy it on the same thread; do
// not keep one across a co_await.
class Span {
public:
    explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    // The prefix of every enclosing span including this one, e.g. "outer{id=1}:inner:".
    const std::string& prefix() const { return prefix_; }
    static const Span* current();

private:
    const Span* parent_;
    std::string prefix_;
};

// The level filter built from VELOR_LOG: a comma-separated list of directives, each a level
// (off, error, warn, info, debug, trace in any case, or 0 to 5), a target ("velor_lib::kube",
// every level), or target=level. An event passes when the most specific directive whose
// target is a prefix of the event's target allows its level; a bare level covers every
// target; an event that no directive covers does not pass.
class Filter {
public:
    // Fails when any directive does not parse; empty directives are skipped.
    static Result<Filter> parse(std::string_view directives);
    // The filter for a VELOR_LOG value (nullopt when not set): "info" when the value is unset,
    // not valid UTF-8, or does not parse; otherwise exactly the parsed list.
    static Filter from_env(std::optional<std::string_view> value);

    bool allows(Level level, std::string_view target) const;
    // The most verbose level any directive lets through.
    LevelFilter max_level() const { return max_level_; }

private:
    struct Directive {
        std::string target; // empty for a bare level
        LevelFilter level;
    };
    std::vector<Directive> directives_;
    LevelFilter max_level_ = LevelFilter::off;
};

// The clocks the logger reads, injectable for tests.
struct LogClock {
    std::function<std::chrono::system_clock::time_point()> now; // current time (UTC)
    std::function<std::chrono::year_month_day()> local_date;    // today in the local time zone
};
LogClock system_log_clock();

// When a file was created: its birth time where the file system records one, else its
// modification time; nullopt when neither can be read.
using CreationTime = std::function<std::optional<std::chrono::system_clock::time_point>(
    const std::filesystem::path&)>;
std::optional<std::chrono::system_clock::time_point>
file_creation_time(const std::filesystem::path& path);

inline constexpr std::size_t queue_capacity_lines = 128'000;
inline constexpr std::size_t max_log_files = 5;
inline constexpr int sweep_age_days = 4;

// The bounded, lossy queue between the logging threads and the writer thread: a push never
// waits; a line that finds the queue full is dropped and counted.
class LineQueue {
public:
    explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the line was dropped (queue full, or closed).
    bool push(std::string line);
    // Waits until lines are queued or the queue is closed; moves them into `out` (left empty
    // only once the queue is closed and drained).
    void pop_all(std::vector<std::string>& out);
    // The consumer reports that `count` popped lines are written.
    void complete(std::size_t count);
    // Waits until every line pushed before the call has been completed.
    void wait_written();
    void close();
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable written_;
    std::vector<std::string> lines_;
    std::uint64_t pushed_ = 0;
    std::uint64_t completed_ = 0;
    bool closed_ = false;
    std::atomic<std::uint64_t> dropped_{0};
};

// The writer behind the logger: takes one formatted line as bytes, makes it valid UTF-8
// (invalid sequences become U+FFFD), redacts it and queues it. Always reports the whole
// input as written.
class RedactingLogWriter {
public:
    explicit RedactingLogWriter(LineQueue& queue) : queue_(queue) {}
    std::size_t write(std::string_view bytes);

private:
    LineQueue& queue_;
};

struct LoggerOptions {
    std::filesystem::path folder;
    std::optional<std::string> filter; // the VELOR_LOG value; nullopt when not set
    LogClock clock = system_log_clock();
    CreationTime creation_time = file_creation_time;
    std::size_t queue_capacity = queue_capacity_lines;
};

// One logger with its folder, daily file and writer thread. init_logging installs one for the
// whole process; tests run their own.
class Logger {
public:
    // Creates the folder, sweeps log files older than four days (by the local date), applies
    // the five-file limit, opens today's file and starts the writer thread.
    static Result<std::unique_ptr<Logger>> start(LoggerOptions options);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(Level level, std::string_view target) const;
    void event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields);
    // Waits until every line queued so far is in the file.
    void flush();
    // Writes out what is queued and stops the writer thread; later events are discarded.
    void stop();
    std::uint64_t dropped_lines() const { return queue_.dropped(); }

private:
    Logger(LoggerOptions options, Filter filter);

    LogClock clock_;
    Filter filter_;
    LineQueue queue_;
    RedactingLogWriter writer_{queue_};
    std::thread thread_;
    std::once_flag stopped_;
};

// Keeps the process-wide writer thread alive; destroying it writes out what is queued and
// stops the thread.
class LogWriterGuard {
public:
    explicit LogWriterGuard(Logger& logger) : logger_(logger) {}
    ~LogWriterGuard() { logger_.stop(); }
    LogWriterGuard(const LogWriterGuard&) = delete;
    LogWriterGuard& operator=(const LogWriterGuard&) = delete;

private:
    Logger& logger_;
};

// Sets up the log folder, the daily file and the filter from VELOR_LOG, and installs the
// process-wide logger. Fails when the folder or file cannot be made or a logger is installed.
Result<std::shared_ptr<LogWriterGuard>> init_logging(const std::filesystem::path& folder);

} // namespace velor::log
