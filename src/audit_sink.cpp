/*
 * Keeps the shipper's run status behind its own mutex and raises the wake-up signal. Each status
 * change is one locked update, so status() returns a consistent copy.
 */
#include "audit_sink.hpp"

namespace velor {

AuditSink::AuditSink(std::filesystem::path velor_folder, std::filesystem::path audit_folder,
                     platform::SecretEntry secret)
    : velor_folder_(std::move(velor_folder)), audit_folder_(std::move(audit_folder)),
      secret_(std::move(secret)), wake_(0), wake_receiver_(wake_.subscribe()) {}

SinkRunStatus AuditSink::status() const {
    std::lock_guard lock(status_lock_);
    return status_;
}

void AuditSink::record_delivery(std::optional<std::string> time, std::size_t lines) {
    std::lock_guard lock(status_lock_);
    // A delivery of zero lines keeps last_ok and the count, yet still clears the error, since the
    // pass succeeded.
    if (lines > 0) {
        status_.last_ok = std::move(time);
        status_.shipped += lines;
    }
    status_.last_error.reset();
}

void AuditSink::record_failure(std::string message) {
    std::lock_guard lock(status_lock_);
    status_.last_error = std::move(message);
}

void AuditSink::clear_last_error() {
    std::lock_guard lock(status_lock_);
    status_.last_error.reset();
}

void AuditSink::wake_shipper() {
    wake_.modify([](std::uint64_t& count) { ++count; });
}

} // namespace velor
