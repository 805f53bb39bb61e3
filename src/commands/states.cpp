// The C++ type behind each state of the command table.
#include <array>

#include "account.hpp"
#include "argocd/store.hpp"
#include "audit_log.hpp"
#include "audit_sink.hpp"
#include "clusters/registry.hpp"
#include "commands/table.hpp"
#include "health/settings.hpp"
#include "helm_repos.hpp"
#include "kube/helm_cli.hpp"
#include "kube/runtime.hpp"
#include "kube/saved_forwards.hpp"
#include "kube/scale_memory.hpp"
#include "kubeconfig/import_sessions.hpp"
#include "kubeconfig/store.hpp"
#include "logstore/settings.hpp"
#include "logstore/state.hpp"
#include "monitoring/state.hpp"
#include "news/store.hpp"
#include "notes.hpp"
#include "preferences.hpp"

namespace velor::commands {

namespace {

// One row of the lookup: the printable type name used in messages, and the type_index the state is
// registered under with the application.
struct StateType {
    std::string_view name;
    std::type_index type;
};

// In the order of StateId.
const std::array<StateType, state_id_count>& state_types() {
    // Built once, on the first call, and kept for the life of the program. The rows must stay in
    // StateId declaration order because callers index by the enumerator's value, so
    // cluster_runtime (0) maps to ClusterRuntime and argocd (18) to ArgoCd.
    static const std::array<StateType, state_id_count> types = {{
        {"ClusterRuntime", typeid(kube::ClusterRuntime)},
        {"ClusterRegistry", typeid(clusters::ClusterRegistry)},
        {"KubeconfigStore", typeid(kubeconfig::KubeconfigStore)},
        {"ImportSessions", typeid(kubeconfig::ImportSessions)},
        {"AuditLog", typeid(AuditLog)},
        {"AuditSink", typeid(AuditSink)},
        {"Accounts", typeid(Accounts)},
        {"PreferencesStore", typeid(PreferencesStore)},
        {"NotesStore", typeid(NotesStore)},
        {"ScaleMemory", typeid(kube::ScaleMemory)},
        {"StoreSettings", typeid(logstore::StoreSettings)},
        {"HealthSettings", typeid(health::HealthSettings)},
        {"SavedForwards", typeid(kube::SavedForwards)},
        {"NewsStore", typeid(news::NewsStore)},
        {"Monitoring", typeid(monitoring::Monitoring)},
        {"LogStores", typeid(logstore::LogStores)},
        {"HelmCli", typeid(kube::HelmCli)},
        {"HelmRepos", typeid(HelmRepos)},
        {"ArgoCd", typeid(argocd::ArgoCd)},
    }};
    return types;
}

} // namespace

std::string_view state_type_name(StateId id) {
    // Converts the enumerator to its underlying value and uses it as the array index, so id must
    // be one of StateId's declared enumerators.
    return state_types()[static_cast<std::size_t>(id)].name;
}

std::type_index state_type(StateId id) {
    // Uses the same indexing as state_type_name and returns the type half of the row.
    return state_types()[static_cast<std::size_t>(id)].type;
}

} // namespace velor::commands
