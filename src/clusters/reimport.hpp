// Replacing a registered cluster's stored kubeconfig with one context of an import session:
// the cluster keeps its id, settings and file name; the file's content and the record's
// context and server change. When the list cannot be saved, the previous content goes back.
#pragma once

#include <string_view>

#include "clusters/registry.hpp"
#include "clusters/update.hpp"
#include "kubeconfig/import_sessions.hpp"
#include "kubeconfig/store.hpp"

namespace velor::clusters {

// Checks, without changing anything, that the session, its context and the cluster exist (the
// same errors as the re-import), so that work done before the re-import is not done in vain.
Status check_reimport(kubeconfig::ImportSessions& sessions, const ClusterRegistry& registry,
                      std::string_view id, std::string_view session_id, std::string_view context);

// Holds the session lock and inside it the registry lock; consumes the session on success.
Result<UpdatedCluster> reimport_cluster(kubeconfig::ImportSessions& sessions,
                                        const ClusterRegistry& registry,
                                        const kubeconfig::KubeconfigStore& store,
                                        std::string_view id, std::string_view session_id,
                                        std::string_view context);

} // namespace velor::clusters
