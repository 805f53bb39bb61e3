/*
 * Loads and saves the JSON settings file that lists Argo CD instances, keeps a mutex-guarded cache
 * of clients keyed by instance id, and keeps each instance's token in a secret entry named after
 * its id. Reading checks every member's JSON type and turns any fault into an internal "damaged"
 * error, while a missing file reads as an empty list. Each read-modify-write of the file holds
 * argo.lock() for the whole step, so concurrent changes do not overwrite each other. After a save
 * or delete, cached clients for that id are dropped outside the file lock.
 */
#include "argocd/store.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/debug_text.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "logging.hpp"

namespace velor::argocd {

namespace {

using nlohmann::json;

// Size cap handed to read_file_if_exists for the settings file (16 MiB).
constexpr std::size_t max_file_bytes = 16 * 1024 * 1024;
constexpr std::string_view log_target = "velor_lib::commands::argocd";

// Every parse fault maps to ErrorCode::internal with one fixed message; the specific reason
// travels only in the detail.
AppError damaged(std::string reason) {
    return AppError::make(ErrorCode::internal, "The Argo CD settings file is damaged.")
        .with_detail(std::move(reason));
}

// One member of an instance object with its JSON type checked; a missing member is absent.
template <class T>
common::Outcome<std::optional<T>> member(const json& object, const char* key,
                                         bool (json::*is_type)() const noexcept,
                                         const char* expected) {
    // A null member counts as absent for strings, but for bool it falls through to the type check,
    // so "alerts": null fails with "expected a boolean" rather than taking the default.
    auto it = object.find(key);
    if (it == object.end() || (it->is_null() && !std::is_same_v<T, bool>))
        return std::optional<T>{};
    if (!((*it).*is_type)())
        return common::Failure{std::string("invalid type for `") + key + "`, expected " + expected};
    return std::optional<T>(it->get<T>());
}

// id, name, url and environment are required strings; caPem and username are optional; the three
// booleans fall back to defaults.
common::Outcome<ArgoInstance> read_instance(const json& value) {
    if (!value.is_object())
        return common::Failure{"invalid type: an instance must be a map"};
    ArgoInstance instance;
    auto text = [&](const char* key, std::string& out) -> std::optional<std::string> {
        auto got = member<std::string>(value, key, &json::is_string, "a string");
        if (!got.ok())
            return got.reason();
        if (!got->has_value())
            return std::string("missing field `") + key + "`";
        out = **got;
        return std::nullopt;
    };
    // The first failing key, checked in the order id, name, url, is the one reported.
    for (auto [key, out] : {std::pair{"id", &instance.id}, std::pair{"name", &instance.name},
                            std::pair{"url", &instance.url}})
        if (auto failure = text(key, *out))
            return common::Failure{*failure};
    std::string environment;
    if (auto failure = text("environment", environment))
        return common::Failure{*failure};
    // The environment must be a known name; the raw text is escaped before it goes into the error
    // message.
    auto env = audit::environment_from_name(environment);
    if (!env)
        return common::Failure{"unknown variant `" + common::debug_escaped(environment) +
                               "`, expected one of `prod`, `preprod`, `test`, `vyn`"};
    instance.environment = *env;
    // The optional is stored as read, so a missing or null member leaves the field empty rather
    // than failing.
    for (auto [key, out] :
         {std::pair{"caPem", &instance.ca_pem}, std::pair{"username", &instance.username}}) {
        auto got = member<std::string>(value, key, &json::is_string, "a string");
        if (!got.ok())
            return common::Failure{got.reason()};
        *out = *got;
    }
    // Defaults apply only when the key is missing: insecure and useProxy become false, alerts
    // becomes true.
    for (auto [key, out, fallback] : {std::tuple{"insecure", &instance.insecure, false},
                                      std::tuple{"useProxy", &instance.use_proxy, false},
                                      std::tuple{"alerts", &instance.alerts, true}}) {
        auto got = member<bool>(value, key, &json::is_boolean, "a boolean");
        if (!got.ok())
            return common::Failure{got.reason()};
        *out = got->value_or(fallback);
    }
    // A missing or null clusterLinks leaves the map empty; every value must be a string, or the
    // whole instance is rejected.
    if (auto it = value.find("clusterLinks"); it != value.end() && !it->is_null()) {
        if (!it->is_object())
            return common::Failure{"invalid type for `clusterLinks`, expected a map"};
        for (const auto& [server, cluster] : it->items()) {
            if (!cluster.is_string())
                return common::Failure{"invalid type in `clusterLinks`, expected a string"};
            instance.cluster_links[server] = cluster.get<std::string>();
        }
    }
    return instance;
}

// Produces {"instances": [...]} with each entry built by argo_instance_json, the same shape that
// read_argo_file accepts.
std::string file_text(const std::vector<ArgoInstance>& instances) {
    common::OrderedJson list = common::OrderedJson::array();
    for (const auto& instance : instances)
        list.push_back(argo_instance_json(instance));
    common::OrderedJson file = common::OrderedJson::object();
    file["instances"] = std::move(list);
    return common::write_pretty(file);
}

} // namespace

// Writes keys in a fixed order, and always writes clusterLinks even when it is empty, so a saved
// instance reads back through read_instance.
common::OrderedJson argo_instance_json(const ArgoInstance& instance) {
    common::OrderedJson links = common::OrderedJson::object();
    for (const auto& [server, cluster] : instance.cluster_links)
        links[server] = cluster;
    return common::OrderedObject()
        .add("id", instance.id)
        .add("name", instance.name)
        .add("url", instance.url)
        .add("environment", std::string(audit::environment_name(instance.environment)))
        .add("caPem", instance.ca_pem)
        .add("insecure", instance.insecure)
        .add("useProxy", instance.use_proxy)
        .add("username", instance.username)
        .add("clusterLinks", std::move(links))
        .add("alerts", instance.alerts)
        .value();
}

// Returns an empty pointer on a miss; the mutex makes lookups safe against concurrent cache_client
// and forget calls.
ArgoClientPtr ArgoCd::cached_client(const ClientKey& key) const {
    std::lock_guard lock(clients_mutex_);
    auto it = clients_.find(key);
    return it == clients_.end() ? nullptr : it->second;
}

// Replaces any client already held under the same key.
void ArgoCd::cache_client(ClientKey key, ArgoClientPtr client) {
    std::lock_guard lock(clients_mutex_);
    clients_[std::move(key)] = std::move(client);
}

void ArgoCd::forget_all_clients() {
    std::map<ClientKey, ArgoClientPtr> dropped; // destroyed after the lock is released
    std::lock_guard lock(clients_mutex_);
    // The swap leaves clients_ empty; the old clients are released when dropped goes out of scope.
    dropped.swap(clients_);
}

void ArgoCd::forget_clients(const std::string& id) {
    std::vector<ArgoClientPtr> dropped; // destroyed after the lock is released
    std::lock_guard lock(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
        // The first element of ClientKey is the instance id, so every client of that instance is
        // removed, whatever the rest of its key holds.
        if (it->first.first == id) {
            dropped.push_back(std::move(it->second));
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

// No locking here; callers hold argo.lock() around it.
Result<std::vector<ArgoInstance>> read_argo_file(const std::filesystem::path& path) {
    VELOR_TRY(auto text, common::read_file_if_exists(path, max_file_bytes));
    // A missing file, like a missing "instances" member below, yields an empty list rather than an
    // error.
    if (!text)
        return std::vector<ArgoInstance>{};
    auto parsed = common::read_json(*text);
    if (!parsed.ok())
        return damaged(parsed.reason());
    if (!parsed->is_object())
        return damaged("invalid type: the file must hold a map");
    std::vector<ArgoInstance> instances;
    auto it = parsed->find("instances");
    if (it == parsed->end())
        return instances;
    if (!it->is_array())
        return damaged("invalid type for `instances`, expected a sequence");
    // One bad instance fails the whole read, so no partial list is ever returned.
    for (const auto& value : *it) {
        auto instance = read_instance(value);
        if (!instance.ok())
            return damaged(instance.reason());
        instances.push_back(std::move(instance).value());
    }
    return instances;
}

// Rewrites the whole list atomically; callers must already hold argo.lock() so that the list they
// read is still current.
Status write_argo_file(const ArgoCd& argo, const std::vector<ArgoInstance>& instances) {
    return common::write_file_atomic(argo.file(), file_text(instances));
}

Result<std::vector<ArgoInstance>> load_argo_instances(const ArgoCd& argo) {
    std::lock_guard lock(argo.lock());
    return read_argo_file(argo.file());
}

AppError instance_gone() {
    return AppError::make(ErrorCode::not_found, "This Argo CD instance is gone.");
}

// Linear scan by id; an unknown id is ErrorCode::not_found.
Result<ArgoInstance> find_argo_instance(const ArgoCd& argo, const std::string& id) {
    VELOR_TRY(auto instances, load_argo_instances(argo));
    for (auto& instance : instances)
        if (instance.id == id)
            return std::move(instance);
    return instance_gone();
}

platform::SecretEntry argo_credential_entry(const ArgoCd& argo, const std::string& id) {
    return argo.secret("argocd-" + id);
}

Result<std::optional<std::string>> read_argo_credential(const ArgoCd& argo, const std::string& id) {
    return argo_credential_entry(argo, id).secret_get();
}

// Reports only whether a secret exists, never its value; a failed secret read for any instance
// fails the whole listing.
Result<std::string> list_argo_instance_views(const ArgoCd& argo) {
    VELOR_TRY(auto instances, load_argo_instances(argo));
    common::OrderedJson views = common::OrderedJson::array();
    for (const auto& instance : instances) {
        VELOR_TRY(auto secret, read_argo_credential(argo, instance.id));
        views.push_back(common::OrderedObject()
                            .add("instance", argo_instance_json(instance))
                            .add("hasCredential", secret.has_value())
                            .value());
    }
    return common::write_compact(views);
}

// An unknown id leaves the list unchanged, but the list is still written and the secret deletion
// still runs.
Status delete_argo_instance(ArgoCd& argo, const std::string& id) {
    {
        std::lock_guard lock(argo.lock());
        VELOR_TRY(auto instances, read_argo_file(argo.file()));
        std::erase_if(instances, [&](const ArgoInstance& instance) { return instance.id == id; });
        VELOR_CHECK(write_argo_file(argo, instances));
        VELOR_CHECK(argo_credential_entry(argo, id).secret_delete());
    }
    // Runs after the lock scope, so dropping clients never happens while the file lock is held.
    argo.forget_clients(id);
    log::info(log_target, "argo cd instance removed", {{"instance", id}});
    return ok_status();
}

Result<ArgoInstance> set_argo_cluster_link(ArgoCd& argo, const std::string& id,
                                           const std::string& server,
                                           const std::optional<std::string>& cluster) {
    std::lock_guard lock(argo.lock());
    VELOR_TRY(auto instances, read_argo_file(argo.file()));
    auto it = std::find_if(instances.begin(), instances.end(),
                           [&](const ArgoInstance& instance) { return instance.id == id; });
    if (it == instances.end())
        return instance_gone();
    // An empty cluster removes the link for that server; setting one replaces any earlier value.
    if (cluster)
        it->cluster_links[server] = *cluster;
    else
        it->cluster_links.erase(server);
    // Copied before the write because the returned value must reflect the updated entry.
    ArgoInstance updated = *it;
    VELOR_CHECK(write_argo_file(argo, instances));
    return updated;
}

Result<ArgoInstance> store_argo_instance(ArgoCd& argo, ArgoInstance instance,
                                         const std::optional<SavedToken>& token) {
    {
        std::lock_guard lock(argo.lock());
        VELOR_TRY(auto instances, read_argo_file(argo.file()));
        // The list as read, kept so the file can be put back if storing the token fails.
        const auto before = instances;
        auto it = std::find_if(instances.begin(), instances.end(),
                               [&](const ArgoInstance& held) { return held.id == instance.id; });
        // Only new ids count against max_instances; updating an existing id passes even when the
        // list is full.
        if (it == instances.end() && instances.size() >= max_instances)
            return AppError::make(ErrorCode::invalid_input, "At most 20 Argo CD instances.");
        // The token's username replaces the one sent, so the file names the account whose token is
        // stored.
        if (token)
            instance.username = token->username;
        if (it == instances.end())
            instances.push_back(instance);
        else
            *it = instance;
        VELOR_CHECK(write_argo_file(argo, instances));
        // The token goes in only once the file holds the instance; when it cannot be stored,
        // the file is put back as it was.
        if (token) {
            auto stored = argo_credential_entry(argo, instance.id).secret_set(token->token);
            if (!stored.ok()) {
                (void)write_argo_file(argo, before);
                return std::move(stored).error();
            }
        }
    }
    // Drops every cached client for this id, so none outlives the change to its settings or token.
    argo.forget_clients(instance.id);
    log::info(log_target, "argo cd instance saved", {{"instance", instance.id}});
    return instance;
}

} // namespace velor::argocd
