// The event kind of resource windows (events of the events.k8s.io group): facts, columns,
// chips and the cap that keeps the newest events.
#pragma once

#include <nlohmann/json.hpp>

#include "kube/window/records.hpp"

namespace velor::kube::window {

EventFacts event_facts(const nlohmann::json& event);

// When the event was last seen, in milliseconds since the Unix epoch; 0 when unknown.
double event_last_seen(const nlohmann::json& event);

const WindowKind& event_kind();

} // namespace velor::kube::window
