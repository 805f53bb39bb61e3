// The pod kind of resource windows: the facts of a pod row (with the status text the pod list
// shows), its sortable columns, its problem count, its chips.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/compact_json.hpp"
#include "kube/window/records.hpp"

namespace velor::kube::window {

// The status text of a pod: Terminating, an init container's state, the state of the
// container nearest the front that has one, or the phase.
std::string pod_status_text(common::JsonView pod);

PodFacts pod_facts(common::JsonView pod);

// The context's problem count for the row's uid, else one judged from the status text.
double pod_problems(const WindowRow& row, const ContextLookups& context);
std::optional<UsageFigures> pod_usage(const WindowRow& row, const ContextLookups& context);

const WindowKind& pod_kind();

} // namespace velor::kube::window
