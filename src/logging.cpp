#include "logging.hpp"

namespace velor::log {

class LogWriterGuard {};

// Placeholder until the file writer lands: nothing is written.
bool enabled(Level, std::string_view) { return false; }
void event(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}

Result<std::shared_ptr<LogWriterGuard>> init_logging(const std::filesystem::path&) {
    return std::make_shared<LogWriterGuard>();
}

} // namespace velor::log
