// The audit sink: the settings file and shipping cursor beside the audit log, and its
// credential. The settings file is not read at start and the status starts empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store.hpp"
#include "runtime/watch.hpp"

namespace velor {

// What the shipper reports; kept in memory only, empty at every start.
struct SinkRunStatus {
    std::optional<std::string> last_ok;    // time of the last successful delivery
    std::optional<std::string> last_error; // message of the last failed pass
    std::uint64_t shipped = 0;             // lines delivered since start
    bool operator==(const SinkRunStatus&) const = default;
};

class AuditSink {
public:
    AuditSink(std::filesystem::path velor_folder, std::filesystem::path audit_folder,
              platform::SecretEntry secret);
    AuditSink(const AuditSink&) = delete;
    AuditSink& operator=(const AuditSink&) = delete;

    // The roaming Velor folder (audit-sink.json) and its audit folder (the log, shipped.cursor).
    const std::filesystem::path& velor_folder() const { return velor_folder_; }
    const std::filesystem::path& audit_folder() const { return audit_folder_; }
    // The credential entry "audit-sink".
    const platform::SecretEntry& secret() const { return secret_; }

    // The status fields, each read or changed under the status lock alone.
    SinkRunStatus status() const;
    void record_delivery(std::optional<std::string> time, std::size_t lines);
    void record_failure(std::string message);
    void clear_last_error();

    // Ends the shipper's current or next wait at once; wake-ups given while none waits
    // collapse into one.
    void wake_shipper();
    // The shipper's side of the wake-up signal (there is one shipper).
    runtime::WatchReceiver<std::uint64_t>& wake_receiver() { return wake_receiver_; }

private:
    std::filesystem::path velor_folder_;
    std::filesystem::path audit_folder_;
    platform::SecretEntry secret_;
    mutable std::mutex status_lock_;
    SinkRunStatus status_;
    runtime::WatchSender<std::uint64_t> wake_;
    runtime::WatchReceiver<std::uint64_t> wake_receiver_;
};

} // namespace velor
