// Finding the kubeconfig files on this machine: the home folder's .kube folder and the synced
// places of the preferences. Only files with at least one usable context are listed; a place
// that is missing or unreadable, or a file that is not a kubeconfig, is left out silently.
// WSL homes do not exist on Linux, so there are no WSL places.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clusters/preferences_view.hpp"

namespace velor::kubeconfig {

// The location labels: the home folder's .kube folder and the synced places.
inline constexpr std::string_view home_location = "Home";
inline constexpr std::string_view synced_location = "Synced";

struct ScanEntry {
    std::string path;
    std::string location;
    std::string file_name;
    std::uint32_t context_count = 0;
    std::uint32_t new_contexts = 0;
    std::uint64_t modified_ms = 0;
    std::vector<std::string> servers; // of the usable contexts, for new_contexts; not written
};

// Blocking. The entries of the home .kube folder, then of the synced places in their order;
// a path reached twice keeps its first entry.
std::vector<ScanEntry> scan_kubeconfig_files(const std::optional<std::filesystem::path>& home,
                                             const std::vector<clusters::SyncedPath>& synced,
                                             const std::vector<std::string>& registered_servers);
// The listed files directly inside the folder, sorted by file name (bytes).
std::vector<ScanEntry> scan_folder(const std::filesystem::path& folder, std::string_view label);
// The entry of one file when it passes every rule of the filter.
std::optional<ScanEntry> check_candidate_file(const std::filesystem::path& path,
                                              std::string_view label);

// The entries as a compact JSON array {path, location, fileName, contextCount, newContexts,
// modifiedMs}.
std::string scan_entries_json(const std::vector<ScanEntry>& entries);

} // namespace velor::kubeconfig
