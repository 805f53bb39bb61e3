// Structured logging: events with a level, a target, a message and named fields, written by a
// background thread to one file a day, every line passed through redact() first.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velor::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Field {
    std::string_view name;
    std::string value;
};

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

// Keeps the writer thread alive; destroying it writes out what is queued and stops the thread.
class LogWriterGuard;

// Sets up the log folder, the daily file and the filter from VELOR_LOG, and installs the
// process-wide logger. Fails when the folder or file cannot be made or a logger is installed.
Result<std::shared_ptr<LogWriterGuard>> init_logging(const std::filesystem::path& folder);

} // namespace velor::log
