/*
 * Reads and writes the cluster list file as a JSON object holding a version number and an array of
 * cluster records, and builds the errors its callers report. Loading parses the text into
 * FileFormat, refuses newer versions and sorts the records by their order. Saving renumbers the
 * orders from the list's positions and writes the file atomically. list_clusters and get_cluster
 * read the file afresh under the registry's mutex, while load and save expect the caller to hold
 * it already.
 */
#include "clusters/registry.hpp"

#include <algorithm>

#include "clusters/fields.hpp"
#include "commands/args.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"

namespace velor::clusters {

namespace {

namespace fs = std::filesystem;

// Far above any real list; only guards memory against a stray huge file.
constexpr std::size_t max_list_bytes = 256u * 1024 * 1024;

// The on-disk shape of the list. The version defaults to 0, but the reader requires the field to
// be present.
struct FileFormat {
    std::uint32_t version = 0;
    std::vector<ClusterRecord> clusters;
};

// The first failure wins. A missing or non-numeric version, a missing or non-array "clusters"
// member, or any element that read_cluster_record refuses fails the whole file, so no partial list
// is returned.
common::Outcome<FileFormat> read_file_format(std::string_view text) {
    auto parsed = common::read_json(text);
    if (!parsed.ok())
        return common::Failure{parsed.reason()};
    FileFormat format;
    FieldReader in(*parsed, "FileFormat");
    // The version is required here; whether it is supported is decided by the caller.
    if (!in.u32("version", format.version))
        return common::Failure{*in.failure()};
    auto clusters = parsed->find("clusters");
    if (clusters == parsed->end())
        return common::Failure{commands::missing_field("clusters")};
    if (!clusters->is_array())
        return common::Failure{commands::invalid_type(*clusters, "a sequence")};
    for (const auto& element : *clusters) {
        auto record = read_cluster_record(element);
        if (!record.ok())
            return common::Failure{record.reason()};
        format.clusters.push_back(std::move(record).value());
    }
    return format;
}

} // namespace

AppError damaged_cluster_list(const fs::path& file, std::string_view reason) {
    return AppError::make(ErrorCode::io, "The cluster list file is damaged.")
        .with_detail(file.string() + ": " + std::string(reason))
        .with_hint("Fix or remove clusters.json; the kubeconfig files are not affected.");
}

AppError newer_cluster_list() {
    return AppError::make(ErrorCode::io, "The cluster list was written by a newer Velor version.")
        .with_hint("Update Velor.");
}

AppError cluster_not_found(std::string_view id) {
    return AppError::make(ErrorCode::not_found, "This cluster no longer exists.")
        .with_detail(std::string(id));
}

Result<std::vector<ClusterRecord>> load_cluster_list(const ClusterRegistry& registry) {
    // A read error or a file over max_list_bytes returns here, while a missing file gives an empty
    // optional rather than an error.
    VELOR_TRY(auto text, common::read_file_if_exists(registry.file(), max_list_bytes));
    if (!text)
        return std::vector<ClusterRecord>{};
    // Text that is not UTF-8 is reported as an I/O error, not as a damaged list, so the
    // damaged-list hint is not shown for it.
    if (!common::is_valid_utf8(*text))
        return from_io_error(registry.file().string() + ": stream did not contain valid UTF-8");
    auto format = read_file_format(*text);
    if (!format.ok())
        return damaged_cluster_list(registry.file(), format.reason());
    // Versions 0 and 1 are accepted and anything from 2 up is refused. Records the reader could
    // not parse have already failed as damaged above.
    if (format->version >= 2)
        return newer_cluster_list();
    auto list = std::move(format->clusters);
    // The sort is stable, so records with equal order keep their file order: orders 2, 0, 2 load
    // as 0, 2, 2, with the two 2s in their original sequence.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.order < b.order; });
    return list;
}

Status save_cluster_list(const ClusterRegistry& registry, std::vector<ClusterRecord>& list) {
    common::OrderedJson clusters = common::OrderedJson::array();
    // The renumbering writes back into the caller's list. After the middle of orders 0, 1, 2 is
    // removed, both the saved and the in-memory orders become 0, 1.
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].order = static_cast<std::uint32_t>(i);
        clusters.push_back(cluster_record_json(list[i]));
    }
    common::OrderedObject document;
    // The version written is always 1, whatever version was read.
    document.add("version", 1).add("clusters", std::move(clusters));
    common::AtomicWriteOptions options;
    // Null file calls select the real system calls.
    options.calls = registry.file_calls();
    return common::write_file_atomic(registry.file(), common::write_pretty(document.value()),
                                     options);
}

Result<std::vector<ClusterRecord>> list_clusters(const ClusterRegistry& registry) {
    // The lock is released on return, before get_cluster searches the returned copy.
    std::lock_guard lock(registry.lock());
    return load_cluster_list(registry);
}

Result<ClusterRecord> get_cluster(const ClusterRegistry& registry, std::string_view id) {
    VELOR_TRY(auto list, list_clusters(registry));
    // The local list is discarded afterwards, so the record is moved out of it.
    if (auto index = find_cluster_index(list, id))
        return std::move(list[*index]);
    return cluster_not_found(id);
}

std::optional<std::size_t> find_cluster_index(const std::vector<ClusterRecord>& list,
                                              std::string_view id) {
    // A linear search that returns the first exact match.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].id == id)
            return i;
    }
    return std::nullopt;
}

} // namespace velor::clusters
