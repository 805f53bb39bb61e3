// The workload spec rules: what the declared settings of workloads, services, budgets and nodes
// get wrong. Findings of one rule keep the cache order of their objects.
#include <algorithm>
#include <unordered_map>

#include "diagnostics/helpers.hpp"
#include "diagnostics/rules.hpp"

namespace velor::diagnostics {

namespace {

using Selector = std::vector<std::pair<std::string, std::string>>;

// When asked for, init containers come first; entries that are not objects are skipped.
std::vector<View> containers_of(View spec, bool with_init) {
    std::vector<View> out;
    if (with_init)
        for (View c : spec.find("initContainers").elements())
            if (c.is_object())
                out.push_back(c);
    for (View c : spec.find("containers").elements())
        if (c.is_object())
            out.push_back(c);
    return out;
}

// Raises at most two findings for one container: one for a missing memory limit and one for
// missing requests.
void resource_rules(Findings& out, const ObjectRef& ref, View c, const std::string& name) {
    View limits = object_at(c, {"resources", "limits"});
    // Only the presence of limits.memory is checked, not its value.
    if (!limits.find("memory"))
        out.push_back(new_finding(
            "no-memory-limit", Severity::warning, ref, name, "No memory limit",
            "Container " + name + " has no memory limit.",
            "A container without a memory limit can take a node's memory and get other pods "
            "evicted. Set resources.limits.memory near the container's peak use.",
            {}));
    View requests = object_at(c, {"resources", "requests"});
    bool cpu = static_cast<bool>(requests.find("cpu"));
    bool memory = static_cast<bool>(requests.find("memory"));
    if (cpu && memory)
        return;
    // If only cpu is requested, missing is "memory"; if neither is, it is "CPU and memory"; if
    // both are, the function returned above with no finding.
    std::string missing = (!cpu && !memory) ? "CPU and memory" : (!cpu ? "CPU" : "memory");
    out.push_back(new_finding(
        "no-requests", Severity::warning, ref, name, "No resource requests",
        "Container " + name + " requests no " + missing + ".",
        "Without requests the scheduler places pods blind and the capacity numbers are wrong. Set "
        "resources.requests for CPU and memory.",
        {new_fact("Missing", missing)}));
}

bool floating_tag(const std::string& image) {
    // A digest pins the image whatever its tag.
    if (image.find('@') != std::string::npos)
        return false;
    // The tag is looked for only after the last "/", so a registry port is not a tag.
    // "registry:5000/app" has no tag and floats, "app:1.2" is pinned, and "app:latest" floats.
    auto slash = image.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(image)
                                                       : std::string_view(image).substr(slash + 1);
    auto colon = last.find(':');
    return colon == std::string_view::npos || last.substr(colon + 1) == "latest";
}

bool registry_allowed(const std::string& image, const std::vector<std::string>& registries) {
    for (std::string entry : registries) {
        // Trailing slashes are dropped, so both "ghcr.io/" and "ghcr.io" admit "ghcr.io/org/app:1"
        // by prefix. The second test compares the image's registry as normalize_image_registry
        // gives it.
        while (!entry.empty() && entry.back() == '/')
            entry.pop_back();
        if (image.starts_with(entry + "/") || normalize_image_registry(image) == entry)
            return true;
    }
    return false;
}

void security_rules(Findings& out, const ObjectRef& ref, View spec, View c,
                    const std::string& name) {
    if (true_at(c, {"securityContext", "privileged"}))
        out.push_back(new_finding("privileged", Severity::warning, ref, name,
                                  "Privileged container",
                                  name + " runs privileged: it can do anything on its node.",
                                  "Drop privileged and grant only the capabilities it needs.", {}));
    auto user = int_at(c, {"securityContext", "runAsUser"});
    // The container's runAsUser wins; the pod's is only the fallback.
    if (!user)
        user = int_at(spec, {"securityContext", "runAsUser"});
    auto own_flag = at(c, {"securityContext", "runAsNonRoot"}).boolean();
    // A container's runAsNonRoot overrides the pod's, even when it is false.
    bool non_root = own_flag ? *own_flag : true_at(spec, {"securityContext", "runAsNonRoot"});
    // User 0 is reported as root even when runAsNonRoot is set, and a non-zero user gives no
    // finding. Only when no user is set anywhere does runAsNonRoot decide between no finding and
    // the info finding.
    if (user && *user == 0)
        out.push_back(new_finding("runs-as-root", Severity::warning, ref, name, "Runs as root",
                                  name + " runs as user 0 (root).",
                                  "A root process that breaks out of its container is root on the "
                                  "node. Run as a non-root user (runAsNonRoot: true).",
                                  {}));
    else if (!user && !non_root)
        out.push_back(new_finding("may-run-as-root", Severity::info, ref, name, "May run as root",
                                  name + " sets no user; the image decides (often root).",
                                  "Set runAsNonRoot: true (and runAsUser) so a root image is "
                                  "refused.",
                                  {}));
}

// Puts the separator between parts; an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

// Adds at most one finding for a pod spec, naming every ConfigMap, Secret or ServiceAccount it
// references that record_missing_ref collects.
void missing_refs(Findings& out, const ObjectRef& ref, View spec,
                  const WorkloadSnapshot& w) {
    // References of an object without a namespace are looked up in "default".
    std::string ns = ref.namespace_.value_or("default");
    std::vector<MissingRef> missing;
    // Only an explicit optional: true marks a reference optional.
    auto optional_flag = [](View node) { return true_at(node, {"optional"}); };
    for (View volume : spec.find("volumes").elements()) {
        // Each reference from volumes, envFrom, env, imagePullSecrets and the service account goes
        // to record_missing_ref with its optional flag; pull secrets and the account are always
        // passed as not optional.
        if (View cm = object_at(volume, {"configMap"}))
            record_missing_ref(ns, missing, w.configmap_keys, "ConfigMap",
                               text_or_empty(cm, {"name"}), optional_flag(cm));
        // A secret volume without secretName is skipped, while a ConfigMap reference with no name
        // passes an empty name.
        if (View secret = object_at(volume, {"secret"}))
            if (auto name = text_at(secret, {"secretName"}))
                record_missing_ref(ns, missing, w.secret_keys, "Secret", *name,
                                   optional_flag(secret));
    }
    for (View c : containers_of(spec, true)) {
        for (View from : c.find("envFrom").elements()) {
            if (View cm = object_at(from, {"configMapRef"}))
                record_missing_ref(ns, missing, w.configmap_keys, "ConfigMap",
                                   text_or_empty(cm, {"name"}), optional_flag(cm));
            if (View secret = object_at(from, {"secretRef"}))
                record_missing_ref(ns, missing, w.secret_keys, "Secret",
                                   text_or_empty(secret, {"name"}), optional_flag(secret));
        }
        for (View env : c.find("env").elements()) {
            if (View cm = object_at(env, {"valueFrom", "configMapKeyRef"}))
                record_missing_ref(ns, missing, w.configmap_keys, "ConfigMap",
                                   text_or_empty(cm, {"name"}), optional_flag(cm));
            if (View secret = object_at(env, {"valueFrom", "secretKeyRef"}))
                record_missing_ref(ns, missing, w.secret_keys, "Secret",
                                   text_or_empty(secret, {"name"}), optional_flag(secret));
        }
    }
    for (View pull : spec.find("imagePullSecrets").elements())
        record_missing_ref(ns, missing, w.secret_keys, "Secret", text_or_empty(pull, {"name"}),
                           false);
    // The "default" account is not checked.
    if (auto account = text_at(spec, {"serviceAccountName"}); account && *account != "default")
        record_missing_ref(ns, missing, w.service_account_keys, "ServiceAccount", *account, false);
    if (missing.empty())
        return;
    // Sorting and deduplicating list a Secret named by several containers once, in an order that
    // does not depend on where it was named. All the gaps become one critical finding per object.
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    std::vector<std::string> texts;
    for (const auto& m : missing)
        texts.push_back(m.kind + " " + m.name);
    std::string list = join(texts, ", ");
    out.push_back(new_finding("missing-ref", Severity::critical, ref, std::nullopt,
                              "Points to something that does not exist",
                              "Needs " + list + " in " + ns + ".",
                              "New pods of it cannot start. Create what is missing or fix the "
                              "name.",
                              {new_fact("Missing", list)}));
}

// One pod spec to check. object points into a vector of the snapshot or of the given pods, so the
// list is valid only while those vectors stay unchanged.
struct Template {
    const char* kind;
    const Object* object;
    View spec;
    // False for CronJobs, so their templates get no probe findings.
    bool probes;
};

// Collects Deployments, StatefulSets, DaemonSets and CronJobs, then pods, each kind in its cache
// order.
std::vector<Template> pod_templates(const Objects& pods, bool all_pods,
                                    const WorkloadSnapshot& w) {
    std::vector<Template> out;
    auto add = [&](const char* kind, const Objects& objects, bool probes) {
        for (const auto& o : objects) {
            View json = o->view();
            if (!object_at(json, {"spec"}))
                continue;
            // A CronJob's pod spec sits under jobTemplate; an object lacking the template spec is
            // skipped.
            View spec =
                std::string_view(kind) == "CronJob"
                    ? object_at(json, {"spec", "jobTemplate", "spec", "template", "spec"})
                    : object_at(json, {"spec", "template", "spec"});
            if (spec)
                out.push_back({kind, &o, spec, probes});
        }
    };
    add("Deployment", w.deployments, true);
    add("StatefulSet", w.statefulsets, true);
    add("DaemonSet", w.daemonsets, true);
    add("CronJob", w.cronjobs, false);
    for (const auto& pod : pods) {
        View json = pod->view();
        // When all_pods is set (the full snapshot list), only pods that standalone_pod accepts are
        // kept, while a pod list handed in is taken whole. Pods without a spec are skipped in both
        // cases.
        if ((all_pods && !standalone_pod(json)) || !object_at(json, {"spec"}))
            continue;
        out.push_back({"Pod", &pod, object_at(json, {"spec"}), true});
    }
    return out;
}

std::int32_t count_at(View object, Path path, std::int32_t fallback) {
    // Narrows to 32 bits. A missing field gives the fallback, so an absent spec.replicas counts as
    // 1 in the replica checks below.
    return static_cast<std::int32_t>(int_at(object, path).value_or(fallback));
}

// Sorted by key, as the selector text shows it.
Selector selector_of(View service) {
    Selector out;
    // Selector values that are not strings are dropped.
    for (auto [key, value] : object_at(service, {"spec", "selector"}).members())
        if (auto text = value.string())
            out.emplace_back(std::string(key), std::string(*text));
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

} // namespace

bool service_may_select(const Object& service, const Object& pod) {
    Selector selector = selector_of(service->view());
    View labels = object_at(pod->view(), {"metadata", "labels"});
    // An empty selector matches no pod; otherwise every pair must equal the pod's label. The
    // namespace is not compared here.
    return !selector.empty() &&
           std::all_of(selector.begin(), selector.end(),
                       [&](const auto& pair) { return labels.find(pair.first).equals(pair.second); });
}

// Checks a Service against the pods of its namespace for three things: a selector that matches
// nothing, no ready endpoint in its EndpointSlices, and named target ports that no matched pod
// declares.
Findings check_service(const Object& service, const Objects& namespace_pods,
                       const WorkloadSnapshot& w) {
    Findings out;
    View json = service->view();
    Selector selector = selector_of(json);
    // A Service without a selector gets no findings at all.
    if (selector.empty())
        return out;
    ObjectRef ref = object_ref("Service", json);
    std::string ns = ref.namespace_.value_or("");
    Objects matching = pods_matching_selector(namespace_pods, ns, selector);
    std::vector<std::string> pairs;
    for (const auto& [k, v] : selector)
        pairs.push_back(k + "=" + v);
    std::string selector_text = join(pairs, ",");
    // With no matching pod, only service-no-pods is reported; the endpoint and port checks need
    // pods.
    if (matching.empty()) {
        out.push_back(new_finding("service-no-pods", Severity::warning, ref, std::nullopt,
                                  "Selects no pods",
                                  "No pod in " + ns + " has " + selector_text + ".",
                                  "The selector is wrong, or the workload behind it is gone or "
                                  "scaled to zero.",
                                  {new_fact("Selector", selector_text)}));
        return out;
    }
    // Counts ready endpoints over all of the Service's slices together.
    std::size_t ready = 0;
    for (const auto& slice : w.endpoint_slices) {
        View sj = slice->view();
        // A slice counts when it is in the Service's namespace and carries the Service's name in
        // the kubernetes.io/service-name label.
        if (slice->namespace_() != ns ||
            !text_is(sj, {"metadata", "labels", "kubernetes.io/service-name"}, ref.name))
            continue;
        for (View endpoint : sj.find("endpoints").elements()) {
            // An endpoint without conditions.ready counts as ready.
            if (at(endpoint, {"conditions", "ready"}).boolean().value_or(true))
                ++ready;
        }
    }
    // Zero ready endpoints is reported only when the slices were actually listed, so an unlisted
    // slice set never raises it.
    if (ready == 0 && w.endpoint_slices_listed)
        out.push_back(new_finding(
            "service-no-endpoints", Severity::critical, ref, std::nullopt, "No ready endpoints",
            std::to_string(matching.size()) + " pod(s) match, none is ready: requests to it fail.",
            "Open the pods behind it: a readiness probe fails or they crash.",
            {new_fact("Pods", std::to_string(matching.size()))}));
    for (View port : at(json, {"spec", "ports"}).elements()) {
        // A targetPort that text_at gives as text is matched against container port names; any
        // other port is skipped.
        auto target = text_at(port, {"targetPort"});
        if (!target)
            continue;
        bool named = false;
        // One matching pod with a regular container that names the port is enough; init containers
        // are not looked at.
        for (const auto& pod : matching) {
            View pod_spec = object_at(pod->view(), {"spec"});
            if (!pod_spec)
                continue;
            for (View c : containers_of(pod_spec, false))
                for (View p : c.find("ports").elements())
                    named = named || text_is(p, {"name"}, *target);
        }
        if (!named)
            out.push_back(new_finding(
                "service-port", Severity::warning, ref, std::nullopt, "Target port not exposed",
                "Port " + std::to_string(int_at(port, {"port"}).value_or(0)) + " targets " +
                    *target + ", which no pod behind it names.",
                "Name the container port the same, or use the port number.",
                {new_fact("Target port", *target)}));
    }
    return out;
}

namespace {

// Reads only each PDB's status counters, so findings follow what the cluster computed, not the
// selector.
void budget_rules(Findings& out, const WorkloadSnapshot& w) {
    for (const auto& pdb : w.pdbs) {
        View json = pdb->view();
        View status = object_at(json, {"status"});
        if (!status)
            continue;
        ObjectRef ref = object_ref("PodDisruptionBudget", json);
        // A missing expectedPods reads as 0, so a status without it counts as protecting nothing.
        std::int64_t expected = int_at(status, {"expectedPods"}).value_or(0);
        if (expected == 0) {
            out.push_back(new_finding("pdb-no-pods", Severity::info, ref, std::nullopt,
                                      "PDB selects no pods", "It protects nothing.",
                                      "Fix its selector or delete it.", {}));
            continue;
        }
        std::int64_t allowed = int_at(status, {"disruptionsAllowed"}).value_or(0);
        std::int64_t healthy = int_at(status, {"currentHealthy"}).value_or(0);
        std::int64_t desired = int_at(status, {"desiredHealthy"}).value_or(0);
        // With 3 expected, desired 3, healthy 3 and allowed 0, this warns, since all are healthy
        // yet none may go. With healthy 2 of desired 3 and allowed 0 it does not, because the
        // block comes from an unhealthy pod.
        if (allowed == 0 && healthy >= desired)
            out.push_back(new_finding(
                "pdb-blocks-drain", Severity::warning, ref, std::nullopt, "PDB blocks node drains",
                "All " + std::to_string(healthy) +
                    " pods are healthy and none may go: draining a node waits for ever.",
                "Allow at least one disruption (maxUnavailable: 1, or minAvailable below the "
                "replica "
                "count).",
                {new_fact("Healthy",
                          std::to_string(healthy) + " of " + std::to_string(expected))}));
    }
}

} // namespace

// Findings come in rule order: resources, image tags, registries, probes, security, host access,
// then missing references. Within a rule they follow container order.
Findings check_pod_template(std::string_view kind, View object, View spec,
                            bool probes, const WorkloadSnapshot& w,
                            const std::vector<std::string>& registries) {
    Findings out;
    ObjectRef ref = object_ref(kind, object);
    // regular feeds the resource and probe rules; all, with init containers first, feeds the
    // image, registry and security rules.
    auto regular = containers_of(spec, false);
    auto all = containers_of(spec, true);
    for (View c : regular)
        resource_rules(out, ref, c, text_or_empty(c, {"name"}));
    for (View c : all) {
        auto image = text_at(c, {"image"});
        // A container with no image field is not checked here.
        if (image && floating_tag(*image)) {
            std::string name = text_or_empty(c, {"name"});
            out.push_back(new_finding(
                "image-tag", Severity::warning, ref, name, "Image without a fixed tag",
                name + " runs " + *image + ".",
                "With :latest (or no tag) a restart can pull a different image and a rollback "
                "cannot go back. Pin a version tag or a digest.",
                {new_fact("Image", *image)}));
        }
    }
    // An empty registry list allows every registry.
    if (!registries.empty())
        for (View c : all) {
            auto image = text_at(c, {"image"});
            if (!image || registry_allowed(*image, registries))
                continue;
            std::string name = text_or_empty(c, {"name"});
            std::string registry = normalize_image_registry(*image);
            out.push_back(new_finding(
                "registry", Severity::warning, ref, name, "Image from a registry not allowed",
                name + " pulls " + *image + " from " + registry + ".",
                "Only the registries in Preferences → Cluster health are allowed. Mirror the image "
                "there and change the reference.",
                {new_fact("Registry", registry)}));
        }
    if (probes)
        for (View c : regular) {
            std::string name = text_or_empty(c, {"name"});
            // A container lacking both probes gets only the readiness finding; the liveness one
            // needs a readiness probe present.
            if (!c.find("readinessProbe"))
                out.push_back(new_finding(
                    "no-readiness-probe", Severity::warning, ref, name, "No readiness probe",
                    "Container " + name + " has no readiness probe.",
                    "Without one, traffic reaches the pod before it is ready, and a rollout cannot "
                    "tell a broken version. Add a readinessProbe.",
                    {}));
            else if (!c.find("livenessProbe"))
                out.push_back(new_finding(
                    "no-liveness-probe", Severity::info, ref, name, "No liveness probe",
                    "Container " + name + " has a readiness probe but no liveness probe.",
                    "A hung process is restarted only with a livenessProbe.", {}));
        }
    for (View c : all)
        security_rules(out, ref, spec, c, text_or_empty(c, {"name"}));
    std::vector<std::string> access;
    if (true_at(spec, {"hostNetwork"}))
        access.push_back("host network");
    if (true_at(spec, {"hostPID"}))
        access.push_back("host processes");
    // hostPath is named once however many volumes use it.
    for (View volume : spec.find("volumes").elements())
        if (volume.find("hostPath")) {
            access.push_back("node file system");
            break;
        }
    // All kinds of host access go into one finding, for example "host network, node file system".
    if (!access.empty()) {
        std::string list = join(access, ", ");
        out.push_back(new_finding("host-access", Severity::warning, ref, std::nullopt,
                                  "Uses the node directly", "Uses the " + list + ".",
                                  "Host access is for node agents (log collectors, exporters). "
                                  "Accept it there; elsewhere remove it.",
                                  {new_fact("Access", list)}));
    }
    // Missing references are checked last, so their finding follows the container findings.
    missing_refs(out, ref, spec, w);
    return out;
}

// Runs every spec rule over the snapshots and appends findings in a fixed order: pod templates,
// replica counts, services, budgets, budget coverage, then cordoned nodes.
Findings check_workload_specs(const EngineSnapshot& s, const WorkloadSnapshot& w,
                              const std::vector<std::string>& registries,
                              const SpecSources& sources) {
    Findings out;
    // When given, sources.standalone_pods replaces the snapshot's pods and skips the standalone
    // filter. When given, sources.templates computes each template's findings instead of
    // check_pod_template.
    const Objects& pods = sources.standalone_pods ? *sources.standalone_pods : s.pods;
    for (const auto& t : pod_templates(pods, !sources.standalone_pods, w)) {
        Findings part = sources.templates ? sources.templates(t.kind, *t.object, t.spec, t.probes)
                                  : check_pod_template(t.kind, (*t.object)->view(), t.spec,
                                                       t.probes, w, registries);
        out.insert(out.end(), part.begin(), part.end());
    }
    // Deployments compare spec.replicas (1 when absent) with availableReplicas, and StatefulSets
    // compare it with readyReplicas (0 when absent).
    for (const auto& d : w.deployments)
        check_ready_replicas(out, "Deployment", d->view(),
                             count_at(d->view(), {"spec", "replicas"}, 1),
                             count_at(d->view(), {"status", "availableReplicas"}, 0));
    for (const auto& d : w.statefulsets)
        check_ready_replicas(out, "StatefulSet", d->view(),
                             count_at(d->view(), {"spec", "replicas"}, 1),
                             count_at(d->view(), {"status", "readyReplicas"}, 0));
    for (const auto& d : w.daemonsets) {
        std::int32_t desired = count_at(d->view(), {"status", "desiredNumberScheduled"}, 0);
        // A DaemonSet with desiredNumberScheduled 0 or missing is skipped.
        if (desired > 0)
            check_ready_replicas(out, "DaemonSet", d->view(), desired,
                                 count_at(d->view(), {"status", "numberAvailable"}, 0));
    }
    std::unordered_map<std::string, Objects> pods_by_namespace;
    // Pods are grouped by namespace only when services are checked here, so each Service scans
    // only its own namespace's pods.
    if (!sources.services)
        for (const auto& pod : s.pods)
            pods_by_namespace[std::string(pod->namespace_())].push_back(pod);
    // A static empty list, so a namespace with no pods can still be passed by reference.
    static const Objects no_pods;
    for (const auto& service : w.services) {
        Findings part;
        if (sources.services) {
            part = sources.services(service);
        } else {
            auto found = pods_by_namespace.find(std::string(service->namespace_()));
            part = check_service(service, found == pods_by_namespace.end() ? no_pods : found->second,
                                 w);
        }
        out.insert(out.end(), std::make_move_iterator(part.begin()),
                   std::make_move_iterator(part.end()));
    }
    budget_rules(out, w);
    // One reported set is shared across all Deployment and StatefulSet calls to
    // check_pdb_coverage.
    std::unordered_set<std::string> reported;
    for (const char* kind : {"Deployment", "StatefulSet"})
        for (const auto& d :
             std::string_view(kind) == "Deployment" ? w.deployments : w.statefulsets)
            check_pdb_coverage(w.pdbs, reported, out, kind, d->view(),
                               count_at(d->view(), {"spec", "replicas"}, 1),
                               object_at(d->view(), {"spec", "template", "metadata", "labels"}));
    // Cordoned nodes are found by spec.unschedulable alone.
    for (const auto& node : s.nodes)
        if (true_at(node->view(), {"spec", "unschedulable"}))
            out.push_back(new_finding(
                "cordoned", Severity::warning, object_ref("Node", node->view()), std::nullopt,
                "Node cordoned",
                text_or_empty(node->view(), {"metadata", "name"}) + " takes no new pods.",
                "Uncordon it when the maintenance is over.", {}));
    return out;
}

} // namespace velor::diagnostics
