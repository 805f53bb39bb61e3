// The remembered port forwards (port-forwards.json): every forward the user started, so that
// it can be started again, and the last failed start of each, kept in memory. The file is read
// afresh for every operation; nothing is read at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "kube/portforward.hpp"

namespace velor::kube {

struct SavedForward {
    std::string id;
    std::string cluster_id;
    std::string namespace_;
    ForwardKind kind = ForwardKind::pod;
    std::string name;
    std::uint16_t port = 0;
    std::uint16_t local_port = 0;
    bool https = false;
};
// The keys and order of the file.
nlohmann::ordered_json saved_forward_json(const SavedForward& entry);
// The same target: cluster, namespace, kind, name and port.
bool saved_forward_matches(const SavedForward& entry, const SavedForward& forward);

Result<std::vector<SavedForward>> load_saved_forwards(const std::filesystem::path& path);
Status save_saved_forwards(const std::filesystem::path& path,
                           const std::vector<SavedForward>& list);

class SavedForwards {
public:
    static constexpr std::size_t limit = 200;

    explicit SavedForwards(std::filesystem::path file) : file_(std::move(file)) {}
    SavedForwards(const SavedForwards&) = delete;
    SavedForwards& operator=(const SavedForwards&) = delete;

    // port-forwards.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // Held while the file is read and rewritten.
    std::mutex& lock() const { return lock_; }

    Result<std::vector<SavedForward>> load() const;
    Result<SavedForward> find(const std::string& id) const;
    Result<SavedForward> update(const std::string& id, std::uint16_t local_port, bool https);
    // Remembers the forward (its id is ignored): the matching entry is updated, else a new
    // one is appended.
    Result<SavedForward> remember(SavedForward forward);
    std::vector<SavedForward> for_cluster(const std::vector<SavedForward>& all,
                                          const std::string& cluster_id) const;
    Status forget(const std::vector<std::string>& ids);
    // Drops the cluster's entries; the file is written only when one was dropped.
    Status clear_cluster(const std::string& cluster_id);

    void record_error(const std::string& id, std::string message);
    void clear_error(const std::string& id);
    std::optional<std::string> error_of(const std::string& id) const;

private:
    std::filesystem::path file_;
    mutable std::mutex lock_;
    mutable std::mutex errors_lock_;
    std::map<std::string, std::string> errors_;
};

} // namespace velor::kube
