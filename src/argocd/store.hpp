// The Argo CD state: the instances file (argocd.json), the maker of credential entries for the
// instances' tokens, the shared clients of each instance and the table of live application
// lists, which start empty. Nothing is read at start; every lookup reads the file again.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audit/entry.hpp"
#include "common/json_write.hpp"
#include "error.hpp"
#include "kube/live_table.hpp"
#include "platform/secret_store.hpp"
#include "runtime/clock.hpp"

namespace velor::argocd {

using Environment = audit::Environment;

inline constexpr std::size_t max_instances = 20;

// One configured instance, as argocd.json holds it.
struct ArgoInstance {
    std::string id;
    std::string name;
    std::string url;
    Environment environment = Environment::prod;
    std::optional<std::string> ca_pem;
    bool insecure = false;
    bool use_proxy = false;
    std::optional<std::string> username; // of the last password sign-in
    // Argo CD cluster address -> id of a registered cluster.
    std::map<std::string, std::string> cluster_links;
    bool alerts = true;

    bool operator==(const ArgoInstance&) const = default;
};

// The instance with its ten keys in file order.
common::OrderedJson argo_instance_json(const ArgoInstance& instance);

struct ArgoClient;
using ArgoClientPtr = std::shared_ptr<const ArgoClient>;

using SecretMaker = std::function<platform::SecretEntry(std::string name)>;

class ArgoCd {
public:
    ArgoCd(std::filesystem::path file, SecretMaker make_secret)
        : file_(std::move(file)), make_secret_(std::move(make_secret)) {}
    ArgoCd(const ArgoCd&) = delete;
    ArgoCd& operator=(const ArgoCd&) = delete;

    // argocd.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // The credential entry of that name.
    platform::SecretEntry secret(std::string name) const { return make_secret_(std::move(name)); }
    // Held while argocd.json is read and rewritten.
    std::mutex& lock() const { return lock_; }

    // The client cache, keyed by instance id and the app-wide proxy at lookup time.
    using ClientKey = std::pair<std::string, std::optional<std::string>>;
    ArgoClientPtr cached_client(const ClientKey& key) const;
    void cache_client(ClientKey key, ArgoClientPtr client);
    // Drops every cached client of the instance, whatever its proxy part.
    void forget_clients(const std::string& id);
    // Drops every cached client, so the next use reads the instance's credential entry again.
    void forget_all_clients();

    // The live application lists: their own table of at most 64, apart from the clusters'.
    kube::LiveTable& live_lists() { return live_lists_; }

    // The clock of the live lists' batches, renewals and back-off; tests pass a ManualClock.
    runtime::Clock& clock() const { return *clock_; }
    void use_clock(runtime::Clock& clock) { clock_ = &clock; }

private:
    std::filesystem::path file_;
    SecretMaker make_secret_;
    mutable std::mutex lock_;
    mutable std::mutex clients_mutex_;
    std::map<ClientKey, ArgoClientPtr> clients_;
    kube::LiveTable live_lists_;
    runtime::Clock* clock_ = &runtime::system_clock();
};

// The instances of a file; a missing file is an empty list. The caller holds the file lock.
Result<std::vector<ArgoInstance>> read_argo_file(const std::filesystem::path& path);
// Rewrites the file with the whole list. The caller holds the file lock.
Status write_argo_file(const ArgoCd& argo, const std::vector<ArgoInstance>& instances);
// The instances of the file, read under its lock.
Result<std::vector<ArgoInstance>> load_argo_instances(const ArgoCd& argo);
// The first instance with that id, or not_found "This Argo CD instance is gone.".
Result<ArgoInstance> find_argo_instance(const ArgoCd& argo, const std::string& id);
AppError instance_gone();

// The credential entry "argocd-<id>" and its stored token.
platform::SecretEntry argo_credential_entry(const ArgoCd& argo, const std::string& id);
Result<std::optional<std::string>> read_argo_credential(const ArgoCd& argo, const std::string& id);

// The JSON of the instance list as argocd_instances answers it (instance and hasCredential).
Result<std::string> list_argo_instance_views(const ArgoCd& argo);

// Removes the instance (every entry with the id) and then its token.
Status delete_argo_instance(ArgoCd& argo, const std::string& id);

// Sets (cluster present) or removes the link of a cluster address; gives the updated instance.
Result<ArgoInstance> set_argo_cluster_link(ArgoCd& argo, const std::string& id,
                                           const std::string& server,
                                           const std::optional<std::string>& cluster);

// Stores a tested instance: the file first, then (when given) the token; the 20-instance
// limit holds for new instances.
struct SavedToken {
    std::string token;
    std::optional<std::string> username; // the user of a password sign-in
};
Result<ArgoInstance> store_argo_instance(ArgoCd& argo, ArgoInstance instance,
                                         const std::optional<SavedToken>& token);

} // namespace velor::argocd
