// Changes to Helm releases: install, upgrade, uninstall and rollback through the Helm
// executable, each in the order every cluster change keeps: the name and value checks, the
// read of the release's stored state, the rendered kubeconfig, the change guard, the audit
// check, the Helm run, the audit entry. Dry runs pass the guard (which then refuses only
// read-only clusters), are not audited, and show their manifest with Secret data masked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "error.hpp"
#include "kube/helm_cli.hpp"

namespace velor {

class AuditLog;
class HelmRepos;
namespace clusters {
class ClusterRegistry;
}
namespace kubeconfig {
class KubeconfigStore;
}
namespace kube {
class ClusterRuntime;
}

// The managed states a release change uses, and the pool for its file and process work.
struct HelmChangeStates {
    kube::ClusterRuntime* runtime; // the install reads no release and may go without

    const clusters::ClusterRegistry& registry;
    const kubeconfig::KubeconfigStore& store;
    const AuditLog& audit;
    const kube::HelmCli& cli;
    HelmRepos* repos; // install and upgrade look charts up; uninstall and rollback do not
    boost::asio::thread_pool& pool;
};

struct HelmUpgradeTarget {
    std::string repo;
    std::string version;
};

struct HelmInstallRequest {
    std::string cluster_id;
    std::string namespace_;
    std::string name;
    std::string repo;
    std::string chart;
    std::string version;
    std::string values;
    bool create_namespace = false;
    bool dry_run = false;
    std::optional<std::string> confirmation;
};

struct HelmUpgradeRequest {
    std::string cluster_id;
    std::string namespace_;
    std::string name;
    std::string values;                      // the complete new user values ("--reset-values")
    std::optional<HelmUpgradeTarget> target; // none: the chart stored in the release
    bool dry_run = false;
    std::optional<std::string> confirmation;
};

struct HelmReleaseRef {
    std::string cluster_id;
    std::string namespace_;
    std::string name;
    std::optional<std::string> confirmation;
};

boost::asio::awaitable<Result<kube::HelmChangeResult>>
run_helm_install(const HelmChangeStates& states, HelmInstallRequest request);
// Also what the assistant calls: a dry run to propose values, a real run once approved.
boost::asio::awaitable<Result<kube::HelmChangeResult>>
run_helm_upgrade(const HelmChangeStates& states, HelmUpgradeRequest request);
boost::asio::awaitable<Result<kube::HelmChangeResult>>
run_helm_uninstall(const HelmChangeStates& states, HelmReleaseRef release);
boost::asio::awaitable<Result<kube::HelmChangeResult>>
run_helm_rollback(const HelmChangeStates& states, HelmReleaseRef release, std::uint32_t revision,
                  bool dry_run);

} // namespace velor
