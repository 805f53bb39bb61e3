// The remembered replica counts (scale-memory.json): the count a workload had before it was
// scaled to zero, per cluster, so that the front end can offer it again. Nothing is read at
// start and nothing is cached: every operation reads the file under the lock, changes it and
// writes it back. A damaged file blocks every operation until the user removes it; it is never
// overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "error.hpp"

namespace velor::clusters {
class ClusterHooks;
}

namespace velor::kube {

class ScaleMemory {
public:
    explicit ScaleMemory(std::filesystem::path file) : file_(std::move(file)) {}
    ScaleMemory(const ScaleMemory&) = delete;
    ScaleMemory& operator=(const ScaleMemory&) = delete;

    // scale-memory.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // Held while the file is read and rewritten.
    std::mutex& lock() const { return lock_; }

private:
    std::filesystem::path file_;
    mutable std::mutex lock_;
};

struct RememberedScale {
    std::string group;
    std::string plural;
    std::optional<std::string> namespace_;
    std::string name;
    std::int32_t replicas = 0;

    // Same group, plural, name and namespace (both absent or equal); the count takes no part.
    bool same_object(const RememberedScale& other) const;
    bool operator==(const RememberedScale&) const = default;
};

// The document of the file: cluster id -> that cluster's entries, oldest first.
struct ScaleMemoryFile {
    std::map<std::string, std::vector<RememberedScale>> clusters;
    bool operator==(const ScaleMemoryFile&) const = default;
};

// The file's text read strictly: the key "clusters" required, no key twice, no text after the
// document; an object may also be written as the array of its values.
common::Outcome<ScaleMemoryFile> read_scale_memory_text(std::string_view text);
// Pretty, two spaces per level, entries' keys in declaration order, a missing namespace null.
std::string write_scale_memory_text(const ScaleMemoryFile& file);
// A cluster's entries as the command's compact array.
std::string write_remembered_scales(const std::vector<RememberedScale>& entries);

// A missing file is an empty document; an unreadable one the io error; a damaged one io "The
// remembered replicas file is damaged." naming the file. Blocking.
Result<ScaleMemoryFile> load_scale_memory(const std::filesystem::path& path);
// Through a temporary file beside it ("scale-memory.json.tmp") and a rename. Blocking.
Status save_scale_memory(const std::filesystem::path& path, const ScaleMemoryFile& file);

// Forgets every entry of the key's object in the cluster, then adds `entry` when given. Writes
// only when something changed. Blocking, under the memory's lock.
Status update_scale_memory(const ScaleMemory& memory, const std::string& cluster_id,
                           const RememberedScale& key, std::optional<RememberedScale> entry);
// Replaces any earlier count of the same object; the entry goes to the end of the list.
Status remember_scale(const ScaleMemory& memory, const std::string& cluster_id,
                      const RememberedScale& entry);
// Drops the cluster's whole list (nothing is written when it had none).
Status forget_cluster_scales(const ScaleMemory& memory, const std::string& cluster_id);
// The cluster's entries in list order; empty when it has none. Never writes.
Result<std::vector<RememberedScale>> cluster_scales(const ScaleMemory& memory,
                                                    const std::string& cluster_id);

// Fills the removal step that clears a removed cluster's remembered counts.
void install_scale_memory_hooks(clusters::ClusterHooks& hooks);

} // namespace velor::kube
