/*
 * Keeps the remembered port forwards in a JSON object whose "forwards" array holds one object per
 * forward, and keeps the last start error of each forward in memory. Every SavedForwards operation
 * reads the whole file through load_saved_forwards, and the changing ones edit the vector and
 * write it all back with save_saved_forwards while holding lock_, so nothing is cached between
 * calls. Reading is strict: the first bad entry fails the whole load, which load_saved_forwards
 * turns into an internal "damaged" error. Errors sit under their own errors_lock_, and remember
 * and forget clear them only after the file lock is released.
 */
#include "kube/saved_forwards.hpp"

#include <algorithm>

#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "runtime/random.hpp"

namespace velor::kube {

namespace {

// 16 << 20 is 16 MiB, the size cap handed to read_file_if_exists.
constexpr std::size_t max_file_bytes = 16u << 20;

AppError damaged(std::string reason) {
    return AppError::make(ErrorCode::internal, "The port forwards file is damaged.")
        .with_detail(std::move(reason));
}

AppError removed() {
    return AppError::make(ErrorCode::not_found, "This port forward was removed.");
}

// One entry; the reason names what is wrong.
common::Outcome<SavedForward> read_entry(const nlohmann::json& value, std::size_t index) {
    // Suffix for every failure message, so entry 3 reports e.g. "missing field `port` in
    // forwards[3]".
    const auto where = " in forwards[" + std::to_string(index) + "]";
    if (!value.is_object())
        return common::Failure{"invalid type: expected an object" + where};
    // All eight keys are checked for presence before any type is checked, so a missing key is
    // reported even when an earlier key has the wrong type.
    for (const char* key :
         {"id", "clusterId", "namespace", "kind", "name", "port", "localPort", "https"})
        if (!value.contains(key))
            return common::Failure{std::string("missing field `") + key + "`" + where};
    SavedForward entry;
    // Each key is paired with a pointer to its string member, and the loop writes through that
    // pointer.
    for (auto [key, target] : {std::pair{"id", &entry.id},
                               {"clusterId", &entry.cluster_id},
                               {"namespace", &entry.namespace_},
                               {"name", &entry.name}}) {
        if (!value.at(key).is_string())
            return common::Failure{std::string("invalid type for `") + key +
                                   "`, expected a string" + where};
        *target = value.at(key).get<std::string>();
    }
    const auto& kind = value.at("kind");
    // A non-string kind becomes nullopt, so it gets the same "unknown variant" message as an
    // unknown name.
    auto parsed_kind =
        kind.is_string() ? forward_kind_from_name(kind.get<std::string>()) : std::nullopt;
    if (!parsed_kind)
        return common::Failure{"unknown variant for `kind`, expected `service` or `pod`" + where};
    entry.kind = *parsed_kind;
    for (auto [key, target] : {std::pair{"port", &entry.port}, {"localPort", &entry.local_port}}) {
        // The reason from json_integer gets the key and index appended, e.g. "... for `localPort`
        // in forwards[0]".
        auto number = common::json_integer<std::uint16_t>(value.at(key));
        if (!number)
            return common::Failure{number.reason() + " for `" + key + "`" + where};
        *target = *number;
    }
    if (!value.at("https").is_boolean())
        return common::Failure{"invalid type for `https`, expected a boolean" + where};
    entry.https = value.at("https").get<bool>();
    return entry;
}

common::Outcome<std::vector<SavedForward>> read_file_text(std::string_view text) {
    auto doc = common::read_json(text);
    if (!doc)
        return common::Failure{doc.reason()};
    if (!doc->is_object())
        return common::Failure{"invalid type: expected an object with the key `forwards`"};
    std::vector<SavedForward> list;
    // A document without "forwards" is read as an empty list, not as damage.
    auto it = doc->find("forwards");
    if (it == doc->end())
        return list;
    if (!it->is_array())
        return common::Failure{"invalid type for `forwards`, expected an array"};
    // The first bad entry ends the read, and the entries already read are dropped with the
    // failure.
    for (std::size_t i = 0; i < it->size(); ++i) {
        auto entry = read_entry((*it)[i], i);
        if (!entry)
            return common::Failure{entry.reason()};
        list.push_back(std::move(entry).value());
    }
    return list;
}

} // namespace

// ordered_json keeps insertion order, so the keys are written in this order, and kind is written
// as the name that read_entry parses back.
nlohmann::ordered_json saved_forward_json(const SavedForward& entry) {
    nlohmann::ordered_json out;
    out["id"] = entry.id;
    out["clusterId"] = entry.cluster_id;
    out["namespace"] = entry.namespace_;
    out["kind"] = forward_kind_name(entry.kind);
    out["name"] = entry.name;
    out["port"] = entry.port;
    out["localPort"] = entry.local_port;
    out["https"] = entry.https;
    return out;
}

// id, local_port and https take no part, so remember finds the earlier entry for the same target
// even when its local port differs.
bool saved_forward_matches(const SavedForward& entry, const SavedForward& forward) {
    return entry.cluster_id == forward.cluster_id && entry.namespace_ == forward.namespace_ &&
           entry.kind == forward.kind && entry.name == forward.name && entry.port == forward.port;
}

Result<std::vector<SavedForward>> load_saved_forwards(const std::filesystem::path& path) {
    VELOR_TRY(auto text, common::read_file_if_exists(path, max_file_bytes));
    // A missing file is an empty list rather than an error.
    if (!text)
        return std::vector<SavedForward>{};
    auto list = read_file_text(*text);
    // Any parse failure becomes the internal "damaged" error, with the reason as its detail.
    if (!list)
        return damaged(list.reason());
    return std::move(list).value();
}

Status save_saved_forwards(const std::filesystem::path& path,
                           const std::vector<SavedForward>& list) {
    nlohmann::ordered_json doc;
    // Set to an array first so that an empty list is written as [] and not as null, which
    // read_file_text would refuse.
    doc["forwards"] = nlohmann::ordered_json::array();
    for (const auto& entry : list)
        doc["forwards"].push_back(saved_forward_json(entry));
    return common::write_file_atomic(path, common::write_pretty(doc));
}

Result<std::vector<SavedForward>> SavedForwards::load() const {
    // Holding lock_ keeps this read from interleaving with a rewrite by update, remember, forget
    // or clear_cluster.
    std::lock_guard lock(lock_);
    return load_saved_forwards(file_);
}

Result<SavedForward> SavedForwards::find(const std::string& id) const {
    // The lock is held only during load(), so the entry found may already be gone by the time the
    // caller uses it; an unknown id gives not_found.
    VELOR_TRY(auto list, load());
    for (auto& entry : list)
        if (entry.id == id)
            return entry;
    return removed();
}

Result<SavedForward> SavedForwards::update(const std::string& id, std::uint16_t local_port,
                                           bool https) {
    std::lock_guard lock(lock_);
    // lock_ is already held here; calling load() would lock the non-recursive mutex a second time.
    VELOR_TRY(auto list, load_saved_forwards(file_));
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == id; });
    if (it == list.end())
        return removed();
    it->local_port = local_port;
    it->https = https;
    // A failed save returns its error in place of the updated entry.
    VELOR_CHECK(save_saved_forwards(file_, list));
    return *it;
}

Result<SavedForward> SavedForwards::remember(SavedForward forward) {
    // Copied out of the locked block so that clear_error can run after lock_ is released.
    SavedForward result;
    {
        std::lock_guard lock(lock_);
        VELOR_TRY(auto list, load_saved_forwards(file_));
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const auto& e) { return saved_forward_matches(e, forward); });
        // Same target already remembered: only local_port and https change, and the entry keeps
        // its id and its place.
        if (it != list.end()) {
            it->local_port = forward.local_port;
            it->https = forward.https;
            result = *it;
        } else {
            // The limit is checked only when adding, so entries can still be updated at 200; the
            // message repeats the value of limit.
            if (list.size() >= limit)
                return AppError::make(ErrorCode::invalid_input,
                                      "Velor remembers at most 200 port forwards.")
                    .with_hint("Remove some on the Port Forwarding page.");
            // Any id the caller passed is overwritten with a fresh UUID v4.
            VELOR_TRY(forward.id, runtime::os_random().uuid_v4());
            list.push_back(forward);
            result = forward;
        }
        VELOR_CHECK(save_saved_forwards(file_, list));
    }
    // A successful remember drops any stored start error of that id.
    clear_error(result.id);
    return result;
}

// Filters the list it is given, keeping order; it does not read the file.
std::vector<SavedForward> SavedForwards::for_cluster(const std::vector<SavedForward>& all,
                                                     const std::string& cluster_id) const {
    std::vector<SavedForward> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const auto& e) { return e.cluster_id == cluster_id; });
    return out;
}

Status SavedForwards::forget(const std::vector<std::string>& ids) {
    {
        std::lock_guard lock(lock_);
        VELOR_TRY(auto list, load_saved_forwards(file_));
        // Ids not in the file are ignored, and a repeated id does no harm.
        std::erase_if(list, [&](const auto& e) {
            return std::find(ids.begin(), ids.end(), e.id) != ids.end();
        });
        VELOR_CHECK(save_saved_forwards(file_, list));
    }
    // Errors are cleared for every given id, including ids that were not in the file.
    for (const auto& id : ids)
        clear_error(id);
    return ok_status();
}

Status SavedForwards::clear_cluster(const std::string& cluster_id) {
    std::lock_guard lock(lock_);
    VELOR_TRY(auto list, load_saved_forwards(file_));
    // erase_if returns the count removed, so the file is rewritten only when it is not zero.
    if (std::erase_if(list, [&](const auto& e) { return e.cluster_id == cluster_id; }) == 0)
        return ok_status();
    return save_saved_forwards(file_, list);
}

void SavedForwards::record_error(const std::string& id, std::string message) {
    std::lock_guard lock(errors_lock_);
    // Replaces any earlier message for the id.
    errors_[id] = std::move(message);
}

void SavedForwards::clear_error(const std::string& id) {
    std::lock_guard lock(errors_lock_);
    errors_.erase(id);
}

std::optional<std::string> SavedForwards::error_of(const std::string& id) const {
    std::lock_guard lock(errors_lock_);
    if (auto it = errors_.find(id); it != errors_.end())
        return it->second;
    return std::nullopt;
}

} // namespace velor::kube
