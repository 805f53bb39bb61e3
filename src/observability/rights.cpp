/*
 * Asks the API server, one SelfSubjectAccessReview per row of a fixed table, whether the current
 * credentials may create each kind of object a stack needs. Rows marked metrics_only are skipped
 * for every stack other than metrics. Namespaced rows are asked for the stack's namespace,
 * cluster-wide rows without one, and each answer becomes a readable line with its allowed flag, in
 * table order.
 */
#include "observability/rights.hpp"

namespace velor::observability {

namespace {

struct RightRow {
    std::string_view group;
    std::string_view resource;
    bool namespaced;
    bool metrics_only;
};

// The custom resource definitions and the two monitoring.coreos.com types apply only to the
// metrics stack.
constexpr RightRow install_rights[] = {
    {"", "namespaces", false, false},
    {"", "serviceaccounts", true, false},
    {"", "configmaps", true, false},
    {"", "services", true, false},
    {"", "secrets", true, false},
    {"apps", "statefulsets", true, false},
    {"apps", "deployments", true, false},
    {"apps", "daemonsets", true, false},
    {"rbac.authorization.k8s.io", "clusterroles", false, false},
    {"rbac.authorization.k8s.io", "clusterrolebindings", false, false},
    {"apiextensions.k8s.io", "customresourcedefinitions", false, true},
    {"monitoring.coreos.com", "servicemonitors", true, true},
    {"monitoring.coreos.com", "prometheuses", true, true},
};

} // namespace

boost::asio::awaitable<Result<std::vector<RightCheck>>>
check_install_rights(const kube::KubeClient& client, Stack stack) {
    std::vector<RightCheck> out;
    const std::string ns(stack_namespace(stack));
    for (const auto& row : install_rights) {
        if (row.metrics_only && stack != Stack::metrics)
            continue;
        nlohmann::json attributes{{"verb", "create"},
                                  {"group", std::string(row.group)},
                                  {"resource", std::string(row.resource)}};
        if (row.namespaced)
            attributes["namespace"] = ns;
        nlohmann::json review{{"apiVersion", "authorization.k8s.io/v1"},
                              {"kind", "SelfSubjectAccessReview"},
                              {"spec", {{"resourceAttributes", attributes}}}};
        auto answer = co_await client.create(
            "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", std::move(review));
        // A failed review request aborts the whole check, and the answers gathered so far are
        // discarded.
        if (!answer.ok())
            co_return kube::classify_cluster_error(answer.error());
        bool allowed = false;
        // A missing status, or an allowed field that is absent or not a boolean, counts as denied.
        if (answer->is_object() && answer->contains("status") && (*answer)["status"].is_object()) {
            const auto& status = (*answer)["status"];
            allowed = status.contains("allowed") && status["allowed"].is_boolean() &&
                      status["allowed"].get<bool>();
        }
        std::string resource(row.resource);
        if (!row.group.empty())
            resource += "." + std::string(row.group);
        // For example "create deployments.apps in <namespace>" or "create namespaces
        // (cluster-wide)"; core-group resources carry no group suffix.
        out.push_back({row.namespaced ? "create " + resource + " in " + ns
                                      : "create " + resource + " (cluster-wide)",
                       allowed});
    }
    co_return out;
}

} // namespace velor::observability
