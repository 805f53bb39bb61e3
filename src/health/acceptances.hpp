// The user's changes to health.json: saving the preferences, and accepting findings and taking
// acceptances back, with their checks, limits and audit entries. A refused change leaves the
// file as it was.
#pragma once

#include <string>

#include "error.hpp"
#include "health/settings.hpp"

namespace velor {
class AuditLog;
}
namespace velor::clusters {
class ClusterRegistry;
}

namespace velor::health {

// Trimmed, empty entries dropped (registries also lose trailing "/"), then checked.
Result<HealthPrefs> clean_health_prefs(const HealthPrefs& prefs);
Result<HealthPrefs> save_health_prefs(HealthSettings& settings, const HealthPrefs& prefs);

// `today` is the UTC date "YYYY-MM-DD"; `new_id` the id of the stored acceptance.
struct AcceptContext {
    HealthSettings& settings;
    const clusters::ClusterRegistry& registry;
    const AuditLog& audit;
    std::string today;
    std::string new_id;
};

// The checks of one acceptance before anything is stored; the cleaned record.
Result<Acceptance> check_acceptance(const Acceptance& acceptance);

Result<Acceptance> accept_finding(const AcceptContext& context, const std::string& cluster_id,
                                  const Acceptance& acceptance);
Status unaccept_finding(const AcceptContext& context, const std::string& cluster_id,
                        const std::string& acceptance_id);

} // namespace velor::health
