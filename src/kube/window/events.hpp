// The event kind of resource windows (events of the events.k8s.io group): facts, columns,
// chips and the cap that keeps the newest events.
#pragma once

#include "common/compact_json.hpp"
#include "kube/window/records.hpp"

namespace velor::kube::window {

EventFacts event_facts(common::JsonView event);

// When the event was last seen, in milliseconds since the Unix epoch; 0 when unknown.
double event_last_seen(common::JsonView event);

const WindowKind& event_kind();

} // namespace velor::kube::window
