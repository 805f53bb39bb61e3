// Object actions: the eleven changes a user (or an approved assistant proposal) runs on one
// object — scale, restart, rollback, delete, cordon, uncordon, drain, evict, trigger, suspend,
// resume — and the records they share. `run_object_action` only talks to the cluster: its
// callers run the name checks, the kind rule, the guard, the audit steps and the scale memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "common/rfc3339.hpp"
#include "error.hpp"
#include "kube/client.hpp"
#include "kube/target.hpp"

namespace velor::kube {

enum class ActionType {
    scale,
    restart,
    rollback,
    delete_,
    cordon,
    uncordon,
    drain,
    evict,
    trigger,
    suspend,
    resume
};

struct ObjectAction {
    ActionType type = ActionType::restart;
    std::int32_t replicas = 0;                  // scale
    std::int64_t revision = 0;                  // rollback
    std::optional<std::uint32_t> grace_seconds; // delete

    bool operator==(const ObjectAction&) const = default;
};

// "scale" ... "resume": the "type" of the record and the action name of its audit entry.
std::string_view action_type_name(ActionType type);

// The record tagged by "type"; other keys are ignored.
common::Outcome<ObjectAction> read_object_action(const nlohmann::json& value);
// {"type"} plus the variant's field ("graceSeconds" null when absent): the change of an entry.
nlohmann::json serialize_object_action(const ObjectAction& action);

// Whether the action may run on the kind (by group and plural; delete on every kind).
bool action_accepts_kind(ActionType type, const WatchTarget& kind);

inline constexpr std::int32_t max_scale_replicas = 500;

struct ActionItem {
    std::string name; // "<namespace>/<name>"
    bool ok = true;
    std::string outcome;
    bool operator==(const ActionItem&) const = default;
};

struct ActionResult {
    std::string message;
    std::vector<ActionItem> items;
    bool operator==(const ActionResult&) const = default;
};

// {"message","items"} with each item's keys "name","ok","outcome" in that order.
std::string write_action_result(const ActionResult& result);

// The objects of one kind, in a namespace or cluster-wide.
struct ObjectHandle {
    KubeClient client;
    std::string group;
    std::string version;
    std::string plural;
    std::optional<std::string> namespace_;

    std::string path(std::string_view name = {}, std::string_view subresource = {}) const;
};

ObjectHandle handle_for(const KubeClient& client, const WatchTarget& kind,
                        std::optional<std::string> namespace_);

// One JSON merge patch of the named object with the field manager "velor"; the patched object,
// or the change error.
boost::asio::awaitable<Result<nlohmann::json>>
patch_object(const ObjectHandle& handle, std::string_view name, const nlohmann::json& patch);

// Runs the action on the named object of the kind.
boost::asio::awaitable<Result<ActionResult>>
run_object_action(const KubeClient& client, const WatchTarget& kind, const std::string& name,
                  const ObjectAction& action, std::optional<std::string> namespace_);

// The restart annotation's value: RFC 3339 in UTC, the fraction only when not zero.
std::string restart_stamp(common::UtcTime now);
// The Job a trigger starts: the first 49 characters of the CronJob's name, "-manual-" and the
// Unix seconds modulo 1,000,000 as six digits.
std::string manual_job_name(std::string_view cronjob, std::int64_t unix_seconds);
// The Job document a trigger creates from the CronJob.
nlohmann::json manual_job_document(const nlohmann::json& cronjob, const std::string& job_name,
                                   const std::string& namespace_);

// The JSON merge patch that turns `current` into `wanted`; none when they are equal.
std::optional<nlohmann::json> merge_patch_diff(const nlohmann::json& current,
                                               const nlohmann::json& wanted);

} // namespace velor::kube
