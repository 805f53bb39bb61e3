// The pod state rules: crash loops, OOM kills, image pulls, failing probes, pending and
// evicted pods, and restart spikes.
#include <map>

#include "diagnostics/helpers.hpp"
#include "diagnostics/rules.hpp"

namespace velor::diagnostics {

namespace {

ObjectRef pod_object_ref(View pod) {
    return object_ref("Pod", pod);
}

View::Elements container_statuses(View pod) {
    return at(pod, {"status", "containerStatuses"}).elements();
}

bool waiting_in_crash_loop(View status) {
    return text_is(status, {"state", "waiting", "reason"}, "CrashLoopBackOff");
}

// True for any waiting reason except ContainerCreating, and false when the container is not
// waiting. check_pending uses it to skip pods whose containers wait for other reasons.
bool waiting_not_creating(View status) {
    auto reason = at(status, {"state", "waiting", "reason"}).string();
    return reason && *reason != "ContainerCreating";
}

// A missing restartCount reads as "0".
std::string restarts_of(View status) {
    return std::to_string(int_at(status, {"restartCount"}).value_or(0));
}

// Ids look like "crashloop:<pod uid>:<container name>", so each container of a pod gets its own
// finding per rule.
std::string container_id(std::string_view rule, const ObjectRef& pod, const std::string& name) {
    return std::string(rule) + ":" + pod.uid + ":" + name;
}

// An event's time for the probe rule: lastTimestamp, else eventTime.
std::optional<common::UtcTime> probe_event_time(View event) {
    if (auto t = time_at(event, {"lastTimestamp"}))
        return t;
    return time_at(event, {"eventTime"});
}

// Waiting reasons that both pod_may_have_findings and check_image_pull treat as image-pull
// failures.
constexpr const char* pull_reasons[] = {"ErrImagePull", "ImagePullBackOff", "InvalidImageName",
                                        "ErrImageNeverPull"};

bool is_pull_reason(std::string_view reason) {
    for (const char* r : pull_reasons)
        if (reason == r)
            return true;
    return false;
}

// Wraps a plain check function as a DiagnosticRule. id_ is a view, so its text must outlive the
// rule, which holds for the string literals make_rules passes.
class Rule final : public DiagnosticRule {
public:
    using Fn = Findings (*)(const EngineSnapshot&);
    Rule(std::string_view id, Fn fn) : id_(id), fn_(fn) {}
    std::string_view id() const override { return id_; }
    Findings check(const EngineSnapshot& snapshot) const override { return fn_(snapshot); }

private:
    std::string_view id_;
    Fn fn_;
};

} // namespace

// Sums restartCount over containerStatuses in 64 bits, with a missing count read as 0, then
// narrows the total to 32 bits.
std::int32_t restart_sum(View pod) {
    std::int64_t sum = 0;
    for (View status : container_statuses(pod))
        sum += int_at(status, {"restartCount"}).value_or(0);
    return static_cast<std::int32_t>(sum);
}

// A quick test of whether the pod-status rules could flag this pod: Pending phase, Evicted reason,
// crash loop, image-pull waiting reason, or an OOM kill in the current or last state. Probe
// failures and restart spikes are not looked at here.
bool pod_may_have_findings(View pod) {
    if (text_is(pod, {"status", "phase"}, "Pending") || text_is(pod, {"status", "reason"}, "Evicted"))
        return true;
    for (View status : container_statuses(pod)) {
        if (waiting_in_crash_loop(status))
            return true;
        if (auto reason = at(status, {"state", "waiting", "reason"}).string();
            reason && is_pull_reason(*reason))
            return true;
        if (text_is(status, {"state", "terminated", "reason"}, "OOMKilled") ||
            text_is(status, {"lastState", "terminated", "reason"}, "OOMKilled"))
            return true;
    }
    return false;
}

Findings check_crashloop(const EngineSnapshot& s) {
    Findings out;
    for (const auto& pod : s.pods) {
        View json = pod->view();
        for (View status : container_statuses(json)) {
            if (!waiting_in_crash_loop(status))
                continue;
            View last = object_at(status, {"lastState", "terminated"});
            // A container whose last termination was OOMKilled is left to check_oomkilled, which
            // reports a looping one as critical.
            if (text_is(last, {"reason"}, "OOMKilled"))
                continue;
            ObjectRef ref = pod_object_ref(json);
            std::string name = text_or_empty(status, {"name"});
            // Without a last termination, the reason stays "Error", the code is empty and the
            // detail omits the exit part. A termination lacking reason or exitCode reads as
            // "Error" and 0.
            std::string reason = last ? text_at(last, {"reason"}).value_or("Error") : "Error";
            std::string code = last ? std::to_string(int_at(last, {"exitCode"}).value_or(0)) : "";
            std::string exit_part = last ? ", last exit code " + code + " (" + reason + ")" : "";
            std::vector<Fact> facts{new_fact("Restarts", restarts_of(status)),
                                    new_fact("Last exit", last
                                                              ? "code " + code + " (" + reason + ")"
                                                              : std::string("unknown"))};
            std::optional<std::string> since;
            // The crash-age fact and the since text are added only when finishedAt is readable.
            if (last)
                if (auto finished = time_at(last, {"finishedAt"})) {
                    facts.push_back(
                        new_fact("Last crash", age_text(s.now, finished->seconds) + " ago"));
                    since = instant_text(*finished);
                }
            out.push_back(finding_with_id(container_id("crashloop", ref, name), "crashloop",
                                          Severity::critical, ref, name, "CrashLoopBackOff",
                                          "Container " + name + " keeps crashing: " +
                                              restarts_of(status) + " restarts" + exit_part + ".",
                                          "Open the logs of the previous run to see why it exited.",
                                          std::move(facts), std::move(since)));
        }
    }
    return out;
}

Findings check_oomkilled(const EngineSnapshot& s) {
    Findings out;
    for (const auto& pod : s.pods) {
        View json = pod->view();
        for (View status : container_statuses(json)) {
            View kill;
            // The current state is checked before lastState, so a container terminated now is
            // reported from its current termination.
            for (std::string_view where : {"state", "lastState"}) {
                View t = object_at(status, {where, "terminated"});
                if (text_is(t, {"reason"}, "OOMKilled")) {
                    kill = t;
                    break;
                }
            }
            if (!kill)
                continue;
            auto finished = time_at(kill, {"finishedAt"});
            Severity severity = Severity::warning;
            // A container in CrashLoopBackOff is critical at any age. Otherwise a timed kill is
            // dropped after 24 h, is critical within 1 h and is a warning between; an untimed kill
            // is a warning. Example: killed 2 h ago and running again gives a warning.
            if (waiting_in_crash_loop(status)) {
                severity = Severity::critical;
            } else if (finished) {
                std::int64_t age = s.now.seconds - finished->seconds;
                if (age > 86400)
                    continue;
                severity = age <= 3600 ? Severity::critical : Severity::warning;
            }
            std::string name = text_or_empty(status, {"name"});
            std::optional<std::string> limit;
            // The limit is looked up by container name in spec.containers. With no match or no
            // memory limit, the fact reads "none" and the detail blames the node.
            for (View container : at(json, {"spec", "containers"}).elements())
                if (text_at(container, {"name"}) == name) {
                    limit = text_at(container, {"resources", "limits", "memory"});
                    break;
                }
            ObjectRef ref = pod_object_ref(json);
            std::vector<Fact> facts{
                new_fact("Memory limit", limit.value_or("none")),
                new_fact("Restarts", restarts_of(status)),
                new_fact("Last exit", "code " +
                                          std::to_string(int_at(kill, {"exitCode"}).value_or(0)) +
                                          " (OOMKilled)")};
            if (finished)
                facts.push_back(new_fact("Killed", age_text(s.now, finished->seconds) + " ago"));
            std::string detail =
                limit
                    ? "Container " + name +
                          " was killed because it used more memory than its limit (" + *limit + ")."
                    : "Container " + name +
                          " was killed for using too much memory (no limit: the node ran out).";
            out.push_back(finding_with_id(
                container_id("oomkilled", ref, name), "oomkilled", severity, ref, name, "OOMKilled",
                std::move(detail),
                "Raise the memory limit or find what uses the memory (logs of the previous run).",
                std::move(facts),
                finished ? std::optional(instant_text(*finished)) : std::nullopt));
        }
    }
    return out;
}

Findings check_image_pull(const EngineSnapshot& s) {
    Findings out;
    for (const auto& pod : s.pods) {
        View json = pod->view();
        for (View status : container_statuses(json)) {
            // Every pull reason is critical, however long the container has been waiting.
            auto reason = text_at(status, {"state", "waiting", "reason"});
            if (!reason || !is_pull_reason(*reason))
                continue;
            ObjectRef ref = pod_object_ref(json);
            std::string name = text_or_empty(status, {"name"});
            std::string image = text_or_empty(status, {"image"});
            out.push_back(finding_with_id(
                container_id("image-pull", ref, name), "image-pull", Severity::critical, ref, name,
                *reason, "Image " + image + " of container " + name + " cannot be pulled.",
                "Check the image name and tag, and that the registry is reachable and the pull "
                "secret is valid.",
                {new_fact("Image", image),
                 new_fact("Message", text_or_empty(status, {"state", "waiting", "message"}))}));
        }
    }
    return out;
}

Findings check_probe(const EngineSnapshot& s) {
    struct Group {
        std::int64_t total = 0;
        // total sums event counts, while representative and time belong to the latest event seen
        // for the pod.
        View representative;
        std::optional<common::UtcTime> time;
    };
    std::map<std::string, Group> groups;
    for (const auto& event : s.events) {
        View json = event->view();
        if (!text_is(json, {"reason"}, "Unhealthy") ||
            !text_is(json, {"involvedObject", "kind"}, "Pod"))
            continue;
        auto uid = text_at(json, {"involvedObject", "uid"});
        // Unhealthy events about pods are grouped by the pod's uid, and events without a uid are
        // skipped.
        if (!uid || uid->empty())
            continue;
        Group& group = groups[*uid];
        // Each event adds its count to the total, or 1 when the count is missing. So one event
        // with count 5 and one without give 6.
        group.total += int_at(json, {"count"}).value_or(1);
        auto time = probe_event_time(json);
        // An untimed event replaces the representative only while the group has no timed event. A
        // timed event replaces it when newer, and the first event is always taken.
        bool later = time ? (!group.time || *time > *group.time) : !group.time;
        if (!group.representative || later) {
            group.representative = json;
            group.time = time;
        }
    }
    Findings out;
    for (const auto& [uid, group] : groups) {
        // Pods with fewer than 3 failures in total get no finding.
        if (group.total < 3)
            continue;
        View rep = group.representative;
        std::string message = text_or_empty(rep, {"message"});
        std::string kind = "Probe";
        // The probe kind comes from the start of the message. Any other message gives "Probe",
        // which is reported as a warning.
        for (const char* k : {"Liveness", "Readiness", "Startup"})
            if (message.starts_with(k)) {
                kind = k;
                break;
            }
        ObjectRef ref{"Pod", text_at(rep, {"involvedObject", "namespace"}),
                      text_or_empty(rep, {"involvedObject", "name"}), uid};
        std::optional<std::string> container;
        std::string field = text_or_empty(rep, {"involvedObject", "fieldPath"});
        // A field path like "spec.containers{app}" gives container "app". Any other form leaves
        // the finding without a container.
        constexpr std::string_view prefix = "spec.containers{";
        if (field.starts_with(prefix)) {
            auto close = field.find('}', prefix.size());
            if (close != std::string::npos)
                container = field.substr(prefix.size(), close - prefix.size());
        }
        std::vector<Fact> facts{new_fact("Failures", std::to_string(group.total)),
                                new_fact("Message", message)};
        if (group.time)
            facts.push_back(
                new_fact("Last failure", age_text(s.now, group.time->seconds) + " ago"));
        // Only liveness failures are critical; readiness, startup and unrecognised kinds are
        // warnings.
        bool liveness = kind == "Liveness";
        out.push_back(finding_with_id(
            "probe:" + uid, "probe", liveness ? Severity::critical : Severity::warning, ref,
            container, kind + " probe failing",
            message + " (" + std::to_string(group.total) + " times in the last hour).",
            liveness ? "The container is restarted when this probe fails: check the probe "
                       "path/port and the app's health endpoint."
                     : "The pod gets no traffic while this probe fails: check the probe and the "
                       "app's startup.",
            std::move(facts),
            group.time ? std::optional(instant_text(*group.time)) : std::nullopt));
    }
    return out;
}

Findings check_pending(const EngineSnapshot& s) {
    Findings out;
    for (const auto& pod : s.pods) {
        View json = pod->view();
        if (!text_is(json, {"status", "phase"}, "Pending"))
            continue;
        auto created = time_at(json, {"metadata", "creationTimestamp"});
        if (!created)
            continue; // no age, so never long enough
        std::int64_t age = s.now.seconds - created->seconds;
        View unschedulable;
        // The first PodScheduled condition that is False with reason Unschedulable selects the
        // critical branch.
        for (View c : at(json, {"status", "conditions"}).elements())
            if (text_is(c, {"type"}, "PodScheduled") && text_is(c, {"status"}, "False") &&
                text_is(c, {"reason"}, "Unschedulable")) {
                unschedulable = c;
                break;
            }
        std::vector<Fact> facts{new_fact("Pending for", age_text(s.now, created->seconds))};
        ObjectRef ref = pod_object_ref(json);
        std::string id = "pending:" + ref.uid;
        // Unschedulable pods are reported from 60 s of age, other pending pods from 600 s.
        // Example: a pod pending 300 s is critical if unschedulable and skipped otherwise.
        if (unschedulable) {
            if (age < 60)
                continue;
            std::string message = text_or_empty(unschedulable, {"message"});
            facts.push_back(new_fact("Scheduler", message));
            out.push_back(
                finding_with_id(id, "pending", Severity::critical, ref, std::nullopt,
                                "Unschedulable", "No node can run this pod: " + message,
                                "Lower the resource requests, fix node selectors/taints, or "
                                "add capacity.",
                                std::move(facts), instant_text(*created)));
            continue;
        }
        if (age < 600)
            continue;
        // Any container waiting for a reason other than ContainerCreating, such as an image-pull
        // reason, suppresses the stuck finding for the whole pod.
        bool waiting = false;
        for (View status : container_statuses(json))
            waiting = waiting || waiting_not_creating(status);
        if (waiting)
            continue;
        out.push_back(
            finding_with_id(id, "pending", Severity::warning, ref, std::nullopt, "Stuck in Pending",
                            "The pod is scheduled but its containers have not started.",
                            "Check the pod events (volumes, secrets, config maps it waits "
                            "for).",
                            std::move(facts), instant_text(*created)));
    }
    return out;
}

Findings check_evicted(const EngineSnapshot& s) {
    Findings out;
    for (const auto& pod : s.pods) {
        View json = pod->view();
        // Evicted pods are recognised by status.reason alone, whatever their phase.
        if (!text_is(json, {"status", "reason"}, "Evicted"))
            continue;
        std::string message = text_or_empty(json, {"status", "message"});
        ObjectRef ref = pod_object_ref(json);
        out.push_back(finding_with_id(
            "evicted:" + ref.uid, "evicted", Severity::warning, ref, std::nullopt, "Evicted",
            message.empty() ? "The pod was evicted from its node." : message,
            "Check the node's resource pressure and the pod's requests; delete old evicted pods.",
            {new_fact("Message", message)}));
    }
    return out;
}

Findings check_restart_spike(const EngineSnapshot& s) {
    Findings out;
    // Without a restart history, or with an empty one, no pod is checked.
    if (!s.restart_history || s.restart_history->empty())
        return out;
    for (const auto& pod : s.pods) {
        View json = pod->view();
        // Pods with a container in CrashLoopBackOff are left to check_crashloop.
        bool looping = false;
        for (View status : container_statuses(json))
            looping = looping || waiting_in_crash_loop(status);
        if (looping)
            continue;
        ObjectRef ref = pod_object_ref(json);
        auto it = s.restart_history->find(ref.uid);
        if (it == s.restart_history->end())
            continue;
        const RestartSample* first = nullptr;
        const RestartSample* last = nullptr;
        // first and last are the first and last stored samples taken within the past hour, and the
        // increase is their difference. Example: samples of 2, 4 and 6 restarts in the hour give
        // 4, a warning; an increase under 3 gives nothing.
        for (const auto& sample : it->second)
            if (s.now.seconds - sample.time <= 3600) {
                if (!first)
                    first = &sample;
                last = &sample;
            }
        if (!first)
            continue;
        std::int32_t increase = last->restarts - first->restarts;
        if (increase < 3)
            continue;
        // The since text is the time of the earliest sample inside the hour, not the time of a
        // restart.
        out.push_back(finding_with_id(
            "restart-spike:" + ref.uid, "restart-spike", Severity::warning, ref, std::nullopt,
            "Restarting often", std::to_string(increase) + " restarts in the last hour.",
            "Check the restart reasons in the pod details and the logs of the previous runs.",
            {new_fact("Restarts (1 h)", std::to_string(increase)),
             new_fact("Total", std::to_string(last->restarts))},
            instant_text(common::UtcTime{first->time, 0})));
    }
    return out;
}

std::vector<std::unique_ptr<DiagnosticRule>> make_rules() {
    std::vector<std::unique_ptr<DiagnosticRule>> rules;
    // One Rule per entry, in this order. Each id matches the rule name its function passes to
    // finding_with_id.
    const std::pair<std::string_view, Rule::Fn> table[] = {{"crashloop", check_crashloop},
                                                           {"oomkilled", check_oomkilled},
                                                           {"image-pull", check_image_pull},
                                                           {"probe", check_probe},
                                                           {"pending", check_pending},
                                                           {"evicted", check_evicted},
                                                           {"node", check_node},
                                                           {"pvc-usage", check_pvc_usage},
                                                           {"cert-expiry", check_cert_expiry},
                                                           {"job-failed", check_job_failed},
                                                           {"restart-spike", check_restart_spike}};
    for (const auto& [id, fn] : table)
        rules.push_back(std::make_unique<Rule>(id, fn));
    return rules;
}

} // namespace velor::diagnostics
