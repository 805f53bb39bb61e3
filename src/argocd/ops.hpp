// Changes on Argo CD applications and the checks before them: the production classification,
// the PROD guard and one audit entry per application; sync and refresh of a list of
// applications; terminate, rollback and sync policy of one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "argocd/api.hpp"
#include "argocd/client.hpp"
#include "argocd/store.hpp"
#include "audit_log.hpp"
#include "clusters/record.hpp"
#include "clusters/registry.hpp"
#include "common/outcome.hpp"

namespace velor::argocd {

inline constexpr std::size_t max_apps_per_operation = 200;

struct ArgoAppRef {
    std::string namespace_;
    std::string name;
};
common::Outcome<ArgoAppRef> read_app_ref(const nlohmann::json& value);

struct ArgoResourceRef {
    std::string group, kind, namespace_, name;
};

struct ArgoSyncOptions {
    bool prune = false, dry_run = false, force = false, apply_only = false, replace = false,
         server_side_apply = false;
    std::optional<std::string> revision;
    std::optional<std::vector<ArgoResourceRef>> resources;
};
common::Outcome<ArgoSyncOptions> read_sync_options(const nlohmann::json& value);

// 1 to 200 references, each a valid application name.
Status check_app_refs(const std::vector<ArgoAppRef>& refs);

bool same_server_address(std::string_view a, std::string_view b);

// Whether the matched applications count as production (no requests; pure).
bool classify_app_env(const ArgoInstance& instance, const std::vector<ArgoAppSummary>& matched,
                      const std::vector<ArgoCluster>& argo_clusters,
                      const std::vector<clusters::ClusterRecord>& registered);

struct ProdClassification {
    ArgoInstance instance;
    ArgoClientPtr client;
    bool prod = true;
};

// The instance, its client and whether the applications count as production. Fails closed:
// an unreadable Argo CD cluster list or a link to a cluster no longer registered is
// production.
boost::asio::awaitable<Result<ProdClassification>>
classify_apps_prod(ArgoCd& argo, const clusters::ClusterRegistry& registry, const std::string& id,
                   const std::vector<ArgoAppRef>& refs, boost::asio::thread_pool& pool);

// A change on production needs the instance name typed (surrounding blanks allowed).
Status guard_argo_prod_change(const std::string& instance_name, bool prod, bool dry_run,
                              const std::optional<std::string>& confirmation);

// Appends one entry for the change on the application; a failed append is logged and
// returned.
boost::asio::awaitable<Status> write_argo_audit(const AuditLog& log, const ArgoInstance& instance,
                                                bool prod, std::string_view action,
                                                const ArgoAppRef& app, bool force,
                                                const nlohmann::json& change,
                                                std::optional<ErrorCode> outcome,
                                                boost::asio::thread_pool& pool);

// One result per requested application, in request order.
struct ArgoAppResult {
    ArgoAppRef app;
    std::optional<AppError> error;
};
std::string app_results_json(const std::vector<ArgoAppResult>& results);

nlohmann::json sync_body(const ArgoAppRef& app, const ArgoSyncOptions& options);

// The states and pool every change works with.
struct ChangeStates {
    ArgoCd& argo;
    const clusters::ClusterRegistry& registry;
    const AuditLog& audit;
    boost::asio::thread_pool& pool;
};

boost::asio::awaitable<Result<std::vector<ArgoAppResult>>>
sync_apps(ChangeStates states, const std::string& id, const std::vector<ArgoAppRef>& apps,
          const ArgoSyncOptions& options, const std::optional<std::string>& confirmation);

boost::asio::awaitable<Result<ArgoAppSummary>> refresh_app(const ArgoClient& client,
                                                           const ArgoAppRef& app, bool hard);
boost::asio::awaitable<std::vector<ArgoAppResult>>
refresh_apps(const ArgoClient& client, const std::vector<ArgoAppRef>& apps, bool hard);

// The single-application changes.
enum class SingleChange { terminate, rollback, sync_policy };
struct SingleChangeArgs {
    SingleChange kind = SingleChange::terminate;
    std::int64_t history_id = 0;               // rollback
    bool prune = false;                        // rollback, sync policy
    bool dry_run = false;                      // rollback
    bool auto_sync = false, self_heal = false; // sync policy
};
nlohmann::json rollback_body(const ArgoAppRef& app, const SingleChangeArgs& args);
nlohmann::json sync_policy_body(const ArgoAppRef& app, const SingleChangeArgs& args);

boost::asio::awaitable<Status> change_app(ChangeStates states, const std::string& id,
                                          const ArgoAppRef& app, const SingleChangeArgs& args,
                                          const std::optional<std::string>& confirmation);

} // namespace velor::argocd
