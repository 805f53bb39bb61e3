// The eleven event and state rules, run in a fixed order over the engine's snapshot, and the
// workload spec rules run for the health report. Rules are pure: a missing or wrongly typed
// member of an object reads as absent and never stops a rule.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/compact_json.hpp"
#include "diagnostics/records.hpp"
#include "diagnostics/snapshot.hpp"

namespace velor::diagnostics {

using View = common::JsonView;

class DiagnosticRule {
public:
    virtual ~DiagnosticRule() = default;
    virtual std::string_view id() const = 0;
    virtual Findings check(const EngineSnapshot& snapshot) const = 0;
};

// crashloop, oomkilled, image-pull, probe, pending, evicted, node, pvc-usage, cert-expiry,
// job-failed, restart-spike.
std::vector<std::unique_ptr<DiagnosticRule>> make_rules();

// The rules one by one, for tests and for the rule objects.
Findings check_crashloop(const EngineSnapshot& s);
Findings check_oomkilled(const EngineSnapshot& s);
Findings check_image_pull(const EngineSnapshot& s);
Findings check_probe(const EngineSnapshot& s);
Findings check_pending(const EngineSnapshot& s);
Findings check_evicted(const EngineSnapshot& s);
Findings check_node(const EngineSnapshot& s);
Findings check_pvc_usage(const EngineSnapshot& s);
Findings check_cert_expiry(const EngineSnapshot& s);
Findings check_job_failed(const EngineSnapshot& s);
Findings check_restart_spike(const EngineSnapshot& s);

// Per pod: whether any pod rule could report it (false for the usual healthy pod). The
// engine skips pods for which this is false, so a rebuild costs what the troubled pods cost.
bool pod_may_have_findings(View pod);

// The sum of restartCount over the pod's container statuses.
std::int32_t restart_sum(View pod);

// The spec findings of one pod template object; the engine passes a remembering one.
using TemplateCheck = std::function<Findings(std::string_view kind, const Object& object,
                                             View pod_spec, bool probes)>;

// The findings of one Service: its selector against the pods of its namespace (any other pod
// in the list is passed over), its ready endpoints, its named target ports.
Findings check_service(const Object& service, const Objects& namespace_pods,
                       const WorkloadSnapshot& workloads);
using ServiceCheck = std::function<Findings(const Object& service)>;
// Whether the Service's selector picks the pod by its labels (phase and namespace aside): a
// change of such a pod may change the Service's findings.
bool service_may_select(const Object& service, const Object& pod);

// What the engine keeps between rebuilds; each part left out is worked out from the snapshot.
struct SpecSources {
    TemplateCheck templates;
    ServiceCheck services;
    const Objects* standalone_pods = nullptr; // the pods without owner, in cache order
};

// The workload spec rules, in the order of their steps.
Findings check_workload_specs(const EngineSnapshot& snapshot, const WorkloadSnapshot& workloads,
                              const std::vector<std::string>& registries,
                              const SpecSources& sources = {});

// The spec findings of one pod template object (resources, images, probes, security,
// references); `kind` names it. Cached by the engine per object.
Findings check_pod_template(std::string_view kind, View object, View pod_spec,
                            bool probes, const WorkloadSnapshot& workloads,
                            const std::vector<std::string>& registries);

} // namespace velor::diagnostics
