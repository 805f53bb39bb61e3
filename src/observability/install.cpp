/*
 * Reads and writes the stack namespace through the cluster client. read_namespace turns a 404 into
 * an empty optional and classifies any other error, and the other calls build on it.
 * prepare_stack_namespace checks the two labels and then sends nothing, a merge patch of the
 * labels, or a create request. write_setup_annotation merge-patches the choices record onto the
 * namespace, and read_installed_setup reads it back through parse_setup_annotation. The annotation
 * patch targets an existing namespace, so prepare_stack_namespace has to run first.
 */
#include "observability/install.hpp"

#include "common/json_write.hpp"

namespace velor::observability {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

// Checks metadata and labels one level at a time, so a missing or mistyped level yields an empty
// string instead of a json exception; callers compare against "true" or "privileged", which an
// empty string never matches.
std::string label_of(const json& ns, std::string_view key) {
    if (!ns.is_object() || !ns.contains("metadata") || !ns["metadata"].is_object())
        return {};
    const auto& metadata = ns["metadata"];
    if (!metadata.contains("labels") || !metadata["labels"].is_object())
        return {};
    auto it = metadata["labels"].find(key);
    if (it == metadata["labels"].end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// Shared by the label patch and the create request, so a relabelled namespace and a new one carry
// the same two labels.
json stack_labels() {
    return {{std::string(managed_label), "true"}, {std::string(enforce_label), "privileged"}};
}

} // namespace

// Any other value, including "True" or a non-string label, counts as unmanaged.
bool is_managed_namespace(const json& ns) {
    return label_of(ns, managed_label) == "true";
}

awaitable<Result<std::optional<json>>> read_namespace(const kube::KubeClient& client,
                                                      const std::string& namespace_) {
    // Namespaces are cluster-scoped, hence the empty group and the empty namespace argument to the
    // path builder.
    auto answer = co_await client.get(kube::resource_path("", "v1", "namespaces", "", namespace_));
    if (!answer.ok()) {
        // A missing namespace is not a failure: callers get an empty optional and decide whether
        // to create it.
        if (answer.error().status_code() == 404)
            co_return std::optional<json>{};
        co_return kube::classify_cluster_error(answer.error());
    }
    co_return std::optional<json>(std::move(answer).value());
}

awaitable<Result<std::optional<SetupChoices>>> read_installed_setup(const kube::KubeClient& client,
                                                                    Stack stack) {
    // Cluster errors from the read propagate; an absent namespace falls into the empty result
    // below.
    VELOR_CO_TRY(auto ns, co_await read_namespace(client, std::string(stack_namespace(stack))));
    if (!ns || !ns->contains("metadata") || !(*ns)["metadata"].is_object())
        co_return std::optional<SetupChoices>{};
    const auto& metadata = (*ns)["metadata"];
    if (!metadata.contains("annotations") || !metadata["annotations"].is_object())
        co_return std::optional<SetupChoices>{};
    auto it = metadata["annotations"].find(setup_annotation);
    if (it == metadata["annotations"].end() || !it->is_string())
        co_return std::optional<SetupChoices>{};
    // Whatever the parser returns for the record is passed through unchanged.
    co_return parse_setup_annotation(it->get<std::string>());
}

awaitable<Result<NamespaceOutcome>> prepare_stack_namespace(const kube::KubeClient& client,
                                                            const std::string& namespace_) {
    VELOR_CO_TRY(auto ns, co_await read_namespace(client, namespace_));
    // Both labels must already hold exactly these values; only then is no request sent.
    if (ns && label_of(*ns, managed_label) == "true" &&
        label_of(*ns, enforce_label) == "privileged")
        co_return NamespaceOutcome::unchanged;
    if (ns) {
        // As a merge patch, this adds or overwrites only the two labels and leaves any other
        // labels on the namespace in place.
        json patch{{"metadata", {{"labels", stack_labels()}}}};
        auto patched = co_await client.patch(kube::resource_path("", "v1", "namespaces", "", namespace_),
                                             kube::PatchType::merge, patch.dump());
        if (!patched.ok())
            co_return kube::classify_cluster_error(patched.error());
        co_return NamespaceOutcome::labelled;
    }
    json object{{"apiVersion", "v1"},
                {"kind", "Namespace"},
                {"metadata", {{"name", namespace_}, {"labels", stack_labels()}}}};
    // Reached only when the namespace is absent; it is created with its name and both labels in
    // one request.
    auto created = co_await client.create("/api/v1/namespaces", std::move(object));
    if (!created.ok())
        co_return kube::classify_cluster_error(created.error());
    co_return NamespaceOutcome::created;
}

awaitable<Status> write_setup_annotation(const kube::KubeClient& client,
                                         const std::string& namespace_,
                                         const SetupChoices& choices) {
    // The merge patch replaces any earlier record under the same annotation key, so only the
    // choices of the latest install remain.
    json patch{
        {"metadata", {{"annotations", {{std::string(setup_annotation), setup_annotation_json(choices)}}}}}};
    auto patched = co_await client.patch(kube::resource_path("", "v1", "namespaces", "", namespace_),
                                         kube::PatchType::merge, patch.dump());
    if (!patched.ok())
        co_return kube::classify_cluster_error(patched.error());
    co_return Status{};
}

} // namespace velor::observability
