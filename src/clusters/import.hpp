// Turning chosen contexts of an import session into registered clusters, each with a stored
// kubeconfig of its own. All or nothing: either every item becomes a cluster, or clusters.json
// is left as it was and the stored files written so far are removed again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clusters/record.hpp"
#include "clusters/registry.hpp"
#include "common/outcome.hpp"
#include "kubeconfig/import_sessions.hpp"
#include "kubeconfig/store.hpp"
#include "preferences.hpp"

namespace velor::clusters {

struct ImportItem {
    std::string context;
    std::string name;
    Environment environment = Environment::prod;
    std::optional<std::string> color;
    std::optional<std::string> default_namespace;
    std::optional<bool> confirm_changes; // none: true exactly for prod
    std::optional<bool> read_only;       // none: false
    std::optional<std::string> group;
};

common::Outcome<ImportItem> read_import_item(const nlohmann::json& value);

// The part of a stored file's name after its UUID: the cleaned stem of the source file and
// ".yaml", or "pasted-kubeconfig.yaml" for pasted text.
std::string stored_file_base(const std::optional<std::filesystem::path>& source_path);

// The new records in item order, as saved (custom environments applied). Holds the session lock
// and then the registry lock from the lookup to the save; the session is consumed on success.
Result<std::vector<ClusterRecord>>
import_clusters(kubeconfig::ImportSessions& sessions, const ClusterRegistry& registry,
                const kubeconfig::KubeconfigStore& store, const PreferencesStore& prefs,
                std::string_view session_id, const std::vector<ImportItem>& items);

} // namespace velor::clusters
