// The audit sink: the settings file and shipping cursor beside the audit log, and its
// credential. The settings file is not read at start and the status starts empty.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/secret_store.hpp"

namespace velor {

class AuditSink {
public:
    AuditSink(std::filesystem::path velor_folder, std::filesystem::path audit_folder,
              platform::SecretEntry secret)
        : velor_folder_(std::move(velor_folder)), audit_folder_(std::move(audit_folder)),
          secret_(std::move(secret)) {}
    AuditSink(const AuditSink&) = delete;
    AuditSink& operator=(const AuditSink&) = delete;

    // The roaming Velor folder (audit-sink.json) and its audit folder (the log, shipped.cursor).
    const std::filesystem::path& velor_folder() const { return velor_folder_; }
    const std::filesystem::path& audit_folder() const { return audit_folder_; }
    // The credential entry "audit-sink".
    const platform::SecretEntry& secret() const { return secret_; }
    // Held while the settings are read or written.
    std::mutex& settings_lock() const { return settings_lock_; }

private:
    std::filesystem::path velor_folder_;
    std::filesystem::path audit_folder_;
    platform::SecretEntry secret_;
    mutable std::mutex settings_lock_;
};

} // namespace velor
