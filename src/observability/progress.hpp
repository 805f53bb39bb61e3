// How far the pods of a stack namespace have come: per pod whether it is ready and a short
// state text, and the newest event of the namespace.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace velor::observability {

// `ready` and the state text of one pod.
std::pair<bool, std::string> pod_progress_state(const nlohmann::json& pod);
// "<reason>: <message>" of the newest event (lastTimestamp, else eventTime, else creation).
std::optional<std::string> newest_event_text(const nlohmann::json& events);
// {"pods":[{"name","ready","state"}...],"event"} from the two list answers.
std::string progress_json(const nlohmann::json& pods, const nlohmann::json& events);

} // namespace velor::observability
