// The audit log (audit.jsonl and its rotations in the audit folder); nothing is read and no
// folder is created at start. The steps that use it are in audit/steps.hpp.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

namespace velor {

class AuditLog {
public:
    // An empty folder stands for a log that is not set up: every step then refuses.
    explicit AuditLog(std::filesystem::path folder) : folder_(std::move(folder)) {}
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // the roaming Velor folder joined with audit
    const std::filesystem::path& folder() const { return folder_; }
    // Held for the whole of one writability check, one append (rotation included) and one
    // read of the recent entries, so lines never interleave and readers see a consistent set
    // of files. It guards no data of its own.
    std::mutex& lock() const { return lock_; }

private:
    std::filesystem::path folder_;
    mutable std::mutex lock_;
};

} // namespace velor
