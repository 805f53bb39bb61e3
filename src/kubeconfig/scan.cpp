/*
 * Finds kubeconfig files on disk for the front end. scan_kubeconfig_files looks in the home .kube
 * folder and then in each synced folder or file; check_candidate_file keeps a path only when it
 * passes the stat, name, size and UTF-8 checks and inspect_kubeconfig finds at least one usable
 * context. Repeated paths are dropped, and each entry counts how many of its servers are not yet
 * registered. scan_entries_json writes the entries as compact JSON.
 */
#include "kubeconfig/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"
#include "kubeconfig/inspect.hpp"

namespace velor::kubeconfig {

namespace {

namespace fs = std::filesystem;

// A file name ending in any of these suffixes is skipped, as is any name starting with a dot.
constexpr std::array<std::string_view, 4> skipped_suffixes{".lock", ".log", ".bak", ".tmp"};

bool skipped_name(std::string_view name) {
    if (name.starts_with('.'))
        return true;
    return std::any_of(skipped_suffixes.begin(), skipped_suffixes.end(),
                       [&](std::string_view suffix) { return name.ends_with(suffix); });
}

// A modification time before the epoch gives 0; otherwise seconds and nanoseconds become
// milliseconds, e.g. 1700000000 s and 123456789 ns give 1700000000123.
std::uint64_t modified_ms(const struct stat& info) {
    if (info.st_mtim.tv_sec < 0)
        return 0;
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

} // namespace

// stat follows symbolic links, so a link to a regular file is checked as that file. Only sizes
// from 1 byte up to kubeconfig_max_bytes are read, and any failure along the way drops the path
// without a reason.
std::optional<ScanEntry> check_candidate_file(const fs::path& path, std::string_view label) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    auto name = path.filename().string();
    if (name.empty() || S_ISDIR(info.st_mode) || !S_ISREG(info.st_mode))
        return std::nullopt;
    auto size = static_cast<std::uintmax_t>(info.st_size);
    if (size < 1 || size > kubeconfig_max_bytes || skipped_name(name))
        return std::nullopt;
    auto text = common::read_file(path, kubeconfig_max_bytes);
    if (!text.ok() || !common::is_valid_utf8(*text))
        return std::nullopt;
    // The file's own folder is passed as the source folder, so the inspection may resolve files
    // the kubeconfig refers to.
    auto inspection = inspect_kubeconfig(*text, path.parent_path());
    // The text is wiped as soon as the inspection is done, before any return that would drop it.
    wipe(*text);
    if (!inspection.ok() || inspection->usable.empty())
        return std::nullopt;
    ScanEntry entry;
    entry.path = common::decode_utf8_lossy(path.string());
    entry.location = std::string(label);
    entry.file_name = common::decode_utf8_lossy(name);
    entry.context_count = static_cast<std::uint32_t>(inspection->usable.size());
    entry.modified_ms = modified_ms(info);
    // One server per usable context, in file order; repeated servers are kept, so each counts
    // toward new_contexts.
    for (const auto& usable : inspection->usable)
        entry.servers.push_back(usable.summary.server);
    return entry;
}

// Reads only the folder itself, not subfolders. An iteration error ends the loop quietly and keeps
// what was found so far; results are sorted by file name byte order.
std::vector<ScanEntry> scan_folder(const fs::path& folder, std::string_view label) {
    std::vector<ScanEntry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto entry = check_candidate_file(it->path(), label))
            entries.push_back(std::move(*entry));
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.file_name < b.file_name; });
    return entries;
}

// The home folder comes first, then synced places in their order. Deduplication by path keeps the
// first occurrence, so a file reached both ways carries the home label. new_contexts counts
// servers missing from registered_servers: servers a, b, a with only a registered give 1.
std::vector<ScanEntry> scan_kubeconfig_files(const std::optional<fs::path>& home,
                                             const std::vector<clusters::SyncedPath>& synced,
                                             const std::vector<std::string>& registered_servers) {
    std::vector<ScanEntry> found;
    auto append = [&found](std::vector<ScanEntry> more) {
        std::move(more.begin(), more.end(), std::back_inserter(found));
    };
    if (home)
        append(scan_folder(*home / ".kube", home_location));
    for (const auto& place : synced) {
        if (place.folder)
            append(scan_folder(place.path, synced_location));
        else if (auto entry = check_candidate_file(place.path, synced_location))
            found.push_back(std::move(*entry));
    }
    std::set<std::string> seen;
    std::vector<ScanEntry> entries;
    std::set<std::string> servers(registered_servers.begin(), registered_servers.end());
    for (auto& entry : found) {
        if (!seen.insert(entry.path).second)
            continue;
        entry.new_contexts = static_cast<std::uint32_t>(
            std::count_if(entry.servers.begin(), entry.servers.end(),
                          [&](const auto& server) { return !servers.contains(server); }));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The servers list is not written; only the six fields below go into each object.
std::string scan_entries_json(const std::vector<ScanEntry>& entries) {
    common::OrderedJson list = common::OrderedJson::array();
    for (const auto& entry : entries) {
        common::OrderedObject out;
        out.add("path", entry.path)
            .add("location", entry.location)
            .add("fileName", entry.file_name)
            .add("contextCount", entry.context_count)
            .add("newContexts", entry.new_contexts)
            .add("modifiedMs", entry.modified_ms);
        list.push_back(std::move(out).value());
    }
    return common::write_compact(list);
}

} // namespace velor::kubeconfig
