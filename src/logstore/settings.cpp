/*
 * Reads and rewrites stores.json, the store settings of every cluster. parse_stores_file and
 * write_stores_file convert between the text and a StoresFile, and load_with_state also reports
 * whether the file was missing, read or damaged. A save validates the record first, then loads,
 * edits and rewrites the whole document while holding the StoreSettings lock, so a rejected record
 * never touches the file.
 */
#include "logstore/settings.hpp"

#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "logging.hpp"

namespace velor::logstore {

namespace {

constexpr std::string_view log_target = "velor_lib::logstore::settings";

// Missing and damaged both give an empty document; only a save needs to tell them apart, to keep a
// damaged file before overwriting it.
enum class Loaded { missing, read, damaged };

std::pair<StoresFile, Loaded> load_with_state(const std::filesystem::path& path) {
    auto text = common::read_file_if_exists(path, max_stores_file_bytes);
    // A read error counts as damaged, not missing, so a later save moves the file aside instead of
    // silently replacing it.
    if (!text.ok())
        return {StoresFile{}, Loaded::damaged};
    if (!*text)
        return {StoresFile{}, Loaded::missing};
    auto parsed = parse_stores_file(**text);
    if (!parsed.ok())
        return {StoresFile{}, Loaded::damaged};
    return {std::move(parsed).value(), Loaded::read};
}

} // namespace

common::Outcome<StoresFile> parse_stores_file(std::string_view text) {
    auto value = common::read_json(text);
    if (!value.ok())
        return common::Failure{value.reason()};
    if (!value->is_object())
        return common::Failure{"the document is not an object"};
    StoresFile file;
    auto clusters = value->find("clusters");
    // A document without `clusters` is read as an empty file, not an error.
    if (clusters == value->end())
        return file;
    if (!clusters->is_object())
        return common::Failure{"`clusters` is not a map"};
    // One bad cluster entry fails the whole document, so the file is then treated as damaged.
    for (const auto& [id, entry] : clusters->items()) {
        auto stores = read_cluster_stores_json(entry);
        if (!stores.ok())
            return common::Failure{stores.reason()};
        file.clusters[id] = std::move(stores).value();
    }
    return file;
}

std::string write_stores_file(const StoresFile& file) {
    common::OrderedJson clusters = common::OrderedJson::object();
    for (const auto& [id, stores] : file.clusters)
        clusters[id] = cluster_stores_json(stores);
    common::OrderedJson document = common::OrderedJson::object();
    document["clusters"] = std::move(clusters);
    return common::write_pretty(document);
}

StoresFile load_stores_file(const std::filesystem::path& path) {
    return load_with_state(path).first;
}

Result<ClusterStores> read_cluster_stores(const StoreSettings& settings, const std::string& id) {
    std::lock_guard guard(settings.lock());
    auto file = load_stores_file(settings.file());
    auto it = file.clusters.find(id);
    if (it == file.clusters.end())
        return ClusterStores{};
    return std::move(it->second);
}

Result<ClusterStores> save_cluster_stores(const StoreSettings& settings, const std::string& id,
                                          ClusterStores stores) {
    VELOR_CHECK(validate_cluster_stores(stores));
    std::lock_guard guard(settings.lock());
    auto [file, state] = load_with_state(settings.file());
    if (stores.empty()) {
        file.clusters.erase(id);
    } else {
        // The cap only stops adding a new id: with 500 ids stored, saving a 501st fails, while
        // editing or removing one of the 500 succeeds.
        if (!file.clusters.contains(id) && file.clusters.size() >= max_clusters_with_stores)
            return AppError::make(ErrorCode::invalid_input, "Too many clusters with store settings.");
        file.clusters[id] = stores;
    }
    // A damaged file was loaded as empty, so the new document holds only this cluster; the old
    // file is kept aside, and if moving it fails nothing is written.
    if (state == Loaded::damaged) {
        VELOR_TRY(auto moved, common::move_aside_damaged(settings.file()));
        if (moved)
            log::warn(log_target, "damaged store settings moved aside",
                      {{"file", moved->string()}});
    }
    VELOR_CHECK(common::write_file_atomic(settings.file(), write_stores_file(file)));
    return stores;
}

} // namespace velor::logstore
