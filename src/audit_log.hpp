// The audit log (audit.jsonl and its rotations in the audit folder); nothing is read and no
// folder is created at start.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

namespace velor {

class AuditLog {
public:
    explicit AuditLog(std::filesystem::path folder) : folder_(std::move(folder)) {}
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // the roaming Velor folder joined with audit
    const std::filesystem::path& folder() const { return folder_; }
    // Held while an entry is appended or the log rotated.
    std::mutex& lock() const { return lock_; }

private:
    std::filesystem::path folder_;
    mutable std::mutex lock_;
};

} // namespace velor
