/*
 * Reads and writes the remembered replica counts, a JSON object whose "clusters" map gives each
 * cluster id a list of entries. Reading is a strict decoder: read_document finds the clusters map,
 * and read_entry takes each entry's values from entry_values, which accepts an object by key or an
 * array by position. Writing builds OrderedObject values, so keys come out in a fixed order. The
 * ScaleMemory operations take its lock, load the file, edit the document and save only when
 * something changed; install_scale_memory_hooks connects forget_cluster_scales to cluster removal.
 */
#include "kube/scale_memory.hpp"

#include <fmt/format.h>

#include "clusters/hooks.hpp"
#include "commands/args.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"

namespace velor::kube {

namespace {

using common::Failure;
using common::Outcome;
using nlohmann::json;

// Far above any real memory; a larger file is refused rather than read into memory.
constexpr std::size_t max_file_bytes = 16 * 1024 * 1024;

// The order matters: entry_values uses it for array positions, and read_entry uses indices 2 for
// namespace and 4 for replicas.
constexpr std::string_view entry_keys[] = {"group", "plural", "namespace", "name", "replicas"};

// Failures name the key, e.g. "... for `plural`".
Outcome<std::string> read_text(const json& value, std::string_view key) {
    if (!value.is_string())
        return Failure{fmt::format("{} for `{}`", commands::invalid_type(value, "a string"), key)};
    return value.get<std::string>();
}

// The entry's five values, from an object by key or from an array by position.
Outcome<std::vector<const json*>> entry_values(const json& value) {
    // nullptr marks an absent key, which only namespace may leave in place.
    std::vector<const json*> values(std::size(entry_keys), nullptr);
    if (value.is_array()) {
        // The positional form must have exactly five values, e.g. ["apps", "deployments", null,
        // "web", 3].
        if (value.size() != std::size(entry_keys))
            return Failure{fmt::format("invalid length {}, expected struct RememberedScale with 5 "
                                       "elements",
                                       value.size())};
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = &value[i];
        return values;
    }
    if (!value.is_object())
        return Failure{commands::invalid_type(value, "struct RememberedScale")};
    // Every key but namespace is required in the object form.
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto it = value.find(entry_keys[i]);
        if (it != value.end())
            values[i] = &*it;
        else if (entry_keys[i] != "namespace")
            return Failure{commands::missing_field(entry_keys[i])};
    }
    return values;
}

Outcome<RememberedScale> read_entry(const json& value) {
    auto values = entry_values(value);
    if (!values)
        return Failure{values.reason()};
    RememberedScale entry;
    // Slot 2 is empty because namespace is optional and read separately below; the loop touches
    // only slots 0, 1 and 3.
    std::string* texts[] = {&entry.group, &entry.plural, nullptr, &entry.name};
    for (std::size_t i : {0u, 1u, 3u}) {
        auto text = read_text(*(*values)[i], entry_keys[i]);
        if (!text)
            return Failure{text.reason()};
        *texts[i] = std::move(*text);
    }
    // An absent namespace and a JSON null both leave namespace_ empty.
    if (const json* ns = (*values)[2]; ns && !ns->is_null()) {
        auto text = read_text(*ns, "namespace");
        if (!text)
            return Failure{text.reason()};
        entry.namespace_ = std::move(*text);
    }
    // replicas must fit an int32.
    auto replicas = common::json_integer<std::int32_t>(*(*values)[4]);
    if (!replicas)
        return Failure{fmt::format("{} for `replicas`", replicas.reason())};
    entry.replicas = *replicas;
    return entry;
}

Outcome<ScaleMemoryFile> read_document(const json& value) {
    const json* clusters = nullptr;
    // The document itself may also be the one-element array [clusters].
    if (value.is_array()) {
        if (value.size() != 1)
            return Failure{fmt::format(
                "invalid length {}, expected struct FileFormat with 1 element", value.size())};
        clusters = &value[0];
    } else if (value.is_object()) {
        auto it = value.find("clusters");
        if (it == value.end())
            return Failure{commands::missing_field("clusters")};
        clusters = &*it;
    } else {
        return Failure{commands::invalid_type(value, "struct FileFormat")};
    }
    if (!clusters->is_object())
        return Failure{commands::invalid_type(*clusters, "a map")};
    ScaleMemoryFile file;
    for (const auto& [id, list] : clusters->items()) {
        if (!list.is_array())
            return Failure{commands::invalid_type(list, "a sequence")};
        // operator[] creates the cluster's list, so a cluster with an empty array is kept with an
        // empty list.
        auto& entries = file.clusters[id];
        for (const auto& item : list) {
            auto entry = read_entry(item);
            if (!entry)
                return Failure{entry.reason()};
            entries.push_back(std::move(*entry));
        }
    }
    return file;
}

common::OrderedJson entry_json(const RememberedScale& entry) {
    return common::OrderedObject()
        .add("group", entry.group)
        .add("plural", entry.plural)
        .add("namespace", entry.namespace_)
        .add("name", entry.name)
        .add("replicas", entry.replicas)
        .value();
}

// Uses the io code; the detail names the path before the reason, and the hint tells the user to
// remove the file.
AppError damaged(const std::filesystem::path& path, std::string_view reason) {
    return AppError::make(ErrorCode::io, "The remembered replicas file is damaged.")
        .with_detail(fmt::format("{}: {}", path.string(), reason))
        .with_hint("Remove scale-memory.json; only the remembered replica counts are lost.");
}

// Removes the key's object from the list; true when something was removed.
bool remove_object(std::vector<RememberedScale>& list, const RememberedScale& key) {
    // Compares the size before and after erase_if, so any number of matching entries counts as a
    // removal.
    auto before = list.size();
    std::erase_if(list, [&](const RememberedScale& entry) { return entry.same_object(key); });
    return list.size() != before;
}

} // namespace

// replicas is not compared, so a new count of the same object replaces the old one; comparing the
// optionals makes two absent namespaces equal.
bool RememberedScale::same_object(const RememberedScale& other) const {
    return group == other.group && plural == other.plural && name == other.name &&
           namespace_ == other.namespace_;
}

common::Outcome<ScaleMemoryFile> read_scale_memory_text(std::string_view text) {
    auto value = common::read_json(text);
    if (!value)
        return Failure{value.reason()};
    return read_document(*value);
}

std::string write_scale_memory_text(const ScaleMemoryFile& file) {
    // Starts as an object so that an empty document writes "clusters": {}.
    common::OrderedJson clusters = common::OrderedJson::object();
    for (const auto& [id, entries] : file.clusters) {
        // Assigned an array first so that a cluster with no entries writes [].
        auto& list = clusters[id] = common::OrderedJson::array();
        for (const auto& entry : entries)
            list.push_back(entry_json(entry));
    }
    return common::write_pretty(common::OrderedObject().add("clusters", clusters).value());
}

// Only the bare array of entries, compact, with no "clusters" wrapper.
std::string write_remembered_scales(const std::vector<RememberedScale>& entries) {
    common::OrderedJson list = common::OrderedJson::array();
    for (const auto& entry : entries)
        list.push_back(entry_json(entry));
    return common::write_compact(list);
}

Result<ScaleMemoryFile> load_scale_memory(const std::filesystem::path& path) {
    VELOR_TRY(auto text, common::read_file_if_exists(path, max_file_bytes));
    if (!text)
        return ScaleMemoryFile{};
    // Text that is not UTF-8 is reported as an io error naming the path, before any parsing and
    // not as "damaged".
    if (!common::is_valid_utf8(*text))
        return from_io_error(fmt::format("{}: stream did not contain valid UTF-8", path.string()));
    auto file = read_scale_memory_text(*text);
    if (!file)
        return damaged(path, file.reason());
    return std::move(file).value();
}

Status save_scale_memory(const std::filesystem::path& path, const ScaleMemoryFile& file) {
    return common::write_file_atomic(path, write_scale_memory_text(file));
}

Status update_scale_memory(const ScaleMemory& memory, const std::string& cluster_id,
                           const RememberedScale& key, std::optional<RememberedScale> entry) {
    // lock() is const and returns the mutable mutex, so a const ScaleMemory can still serialize
    // the writers.
    std::lock_guard lock(memory.lock());
    VELOR_TRY(auto file, load_scale_memory(memory.file()));
    // operator[] creates an empty list for an unknown cluster; it is erased below when nothing is
    // added.
    auto& list = file.clusters[cluster_id];
    // Removing before appending moves an updated object to the end: [a 3, b 2] with a 5 remembered
    // becomes [b 2, a 5].
    bool removed = remove_object(list, key);
    bool added = entry.has_value();
    if (entry)
        list.push_back(std::move(*entry));
    else if (list.empty())
        file.clusters.erase(cluster_id);
    // remember always writes, because added is true even when the count is unchanged.
    if (!added && !removed)
        return ok_status();
    return save_scale_memory(memory.file(), file);
}

Status remember_scale(const ScaleMemory& memory, const std::string& cluster_id,
                      const RememberedScale& entry) {
    // The entry also serves as the key, since same_object ignores replicas.
    return update_scale_memory(memory, cluster_id, entry, entry);
}

Status forget_cluster_scales(const ScaleMemory& memory, const std::string& cluster_id) {
    std::lock_guard lock(memory.lock());
    VELOR_TRY(auto file, load_scale_memory(memory.file()));
    // erase returns 0 when the cluster had no list, and then nothing is written.
    if (file.clusters.erase(cluster_id) == 0)
        return ok_status();
    return save_scale_memory(memory.file(), file);
}

Result<std::vector<RememberedScale>> cluster_scales(const ScaleMemory& memory,
                                                    const std::string& cluster_id) {
    std::lock_guard lock(memory.lock());
    VELOR_TRY(auto file, load_scale_memory(memory.file()));
    auto it = file.clusters.find(cluster_id);
    if (it == file.clusters.end())
        return std::vector<RememberedScale>{};
    // Moves the list out of the local copy of the document.
    return std::move(it->second);
}

void install_scale_memory_hooks(clusters::ClusterHooks& hooks) {
    // The hook receives the ScaleMemory and the removed cluster's id and returns the Status of
    // forget_cluster_scales.
    hooks.forget.forget_scale_memory = [](ScaleMemory& memory, const std::string& id) {
        return forget_cluster_scales(memory, id);
    };
}

} // namespace velor::kube
