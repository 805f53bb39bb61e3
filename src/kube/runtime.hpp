// The live state of all cluster access: the client pools, the discovery cache, the shared
// watches, the live-list and session tables and the diagnostics engines. It starts with every
// table empty and every counter at zero; each table is added with the code that fills it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace velor::kube {

class ClusterRuntime {
public:
    // The sessions folder, set once by the set-up step after it has emptied the folder; a
    // second value is dropped.
    class SessionsFolderCell {
    public:
        bool set(std::filesystem::path folder) {
            std::lock_guard lock(mutex_);
            if (folder_)
                return false;
            folder_ = std::move(folder);
            return true;
        }
        std::optional<std::filesystem::path> get() const {
            std::lock_guard lock(mutex_);
            return folder_;
        }

    private:
        mutable std::mutex mutex_;
        std::optional<std::filesystem::path> folder_;
    };

    ClusterRuntime() = default;
    ClusterRuntime(const ClusterRuntime&) = delete;
    ClusterRuntime& operator=(const ClusterRuntime&) = delete;

    SessionsFolderCell& sessions_folder() { return sessions_folder_; }
    const SessionsFolderCell& sessions_folder() const { return sessions_folder_; }

private:
    SessionsFolderCell sessions_folder_;
};

} // namespace velor::kube
