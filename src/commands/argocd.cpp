// Command bodies of the Argo CD instances: list, test, save, delete, opening the web interface
// (of an instance, or of the Argo CD address a registered cluster names) and cluster links.
#include <nlohmann/json.hpp>

#include "account.hpp"
#include "argocd/argocd.hpp"
#include "argocd/store.hpp"
#include "clusters/registry.hpp"
#include "commands/register.hpp"
#include "kube/target.hpp"
#include "lib.hpp"

namespace velor::commands {

namespace {

using argocd::ArgoCd;
using boost::asio::awaitable;

// Largest accepted length of the server text in argocd_cluster_link; a longer value is refused
// before the Argo CD store is touched.
constexpr std::size_t max_server_bytes = 2048;

// The application page of an Argo CD web interface.
std::string argo_app_address(std::string base, const std::string& namespace_,
                             const std::string& name) {
    // Trailing slashes are removed first so that the joined address has exactly one slash: a base
    // "a//" becomes "a", giving "a/applications/ns/app". Namespace and name are appended as given;
    // both callers check them first.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/applications/" + namespace_ + "/" + name;
}

Status open_in_browser(Shell& shell, const std::string& address) {
    // A failure text from the shell becomes the detail of an io error; no text means the browser
    // was opened.
    if (auto failure = shell.open_external(address))
        return AppError::make(ErrorCode::io, "The browser could not be opened.")
            .with_detail(std::move(*failure));
    return ok_status();
}

BodyResult argocd_instances(CallContext& context) {
    // The instance views come back already serialised and are sent raw.
    VELOR_TRY(auto views, argocd::list_argo_instance_views(context.state<ArgoCd>()));
    return BodyOutput::raw(std::move(views));
}

awaitable<BodyResult> argocd_instance_test(CallContext& context) {
    // The sign-in check comes first, so nothing is prepared or sent for a signed-out user.
    VELOR_CO_CHECK(require_signed_in());
    auto& argo = context.state<ArgoCd>();
    auto& pool = context.runtime().blocking_pool();
    // Credentials are optional; prepare_argo_instance gets the blocking pool and returns the
    // instance together with the secret the client is built from.
    auto prepared = co_await argocd::prepare_argo_instance(
        argo, context.record<argocd::ArgoInstanceInput>("input"),
        context.optional_record<argocd::ArgoCredentials>("credentials"), pool);
    if (!prepared.ok())
        co_return std::move(prepared).error();
    // The client is built from the prepared data and not from any saved instance, so a connection
    // can be tested before it is saved.
    VELOR_CO_TRY(auto client, argocd::build_argo_client(prepared->instance, prepared->secret));
    auto tested = co_await argocd::test_argo_connection(client);
    if (!tested.ok())
        co_return std::move(tested).error();
    co_return BodyOutput::raw(common::write_compact(argocd::test_result_json(*tested)));
}

awaitable<BodyResult> argocd_instance_save(CallContext& context) {
    VELOR_CO_CHECK(require_signed_in());
    // A successful save always answers hasCredential as true, next to the saved instance.
    auto saved = co_await argocd::save_argo_instance(
        context.state<ArgoCd>(), context.record<argocd::ArgoInstanceInput>("input"),
        context.optional_record<argocd::ArgoCredentials>("credentials"),
        context.runtime().blocking_pool());
    if (!saved.ok())
        co_return std::move(saved).error();
    auto view = common::OrderedObject()
                    .add("instance", argocd::argo_instance_json(*saved))
                    .add("hasCredential", true)
                    .value();
    co_return BodyOutput::raw(common::write_compact(view));
}

BodyResult argocd_instance_delete(CallContext& context) {
    VELOR_CHECK(require_signed_in());
    // Deletion needs only the instance id; success gives an empty answer.
    VELOR_CHECK(argocd::delete_argo_instance(context.state<ArgoCd>(), context.text("id")));
    return BodyOutput();
}

BodyResult argocd_instance_open(CallContext& context) {
    VELOR_TRY(auto instance,
              argocd::find_argo_instance(context.state<ArgoCd>(), context.text("id")));
    // The application page is opened only when both namespace and name are given; with either one
    // missing, the instance's base address is opened instead.
    auto namespace_ = context.optional_text("namespace");
    auto name = context.optional_text("name");
    std::string address = instance.url;
    if (namespace_ && name) {
        // The reference is checked before any address is built from it.
        VELOR_CHECK(argocd::check_app_ref(*namespace_, *name));
        address = argo_app_address(instance.url, *namespace_, *name);
    }
    VELOR_CHECK(open_in_browser(context.shell(), address));
    return BodyOutput();
}

BodyResult argocd_cluster_link(CallContext& context) {
    VELOR_CHECK(require_signed_in());
    // When a cluster is named it must exist in the registry; the record found is not used further.
    auto cluster = context.optional_text("cluster");
    if (cluster)
        VELOR_CHECK(clusters::get_cluster(context.state<clusters::ClusterRegistry>(), *cluster));
    const auto& server = context.text("server");
    // The server must be between 1 and 2048 bytes: an empty text or one of 2049 bytes is refused
    // as invalid input.
    if (server.empty() || server.size() > max_server_bytes)
        return AppError::make(ErrorCode::invalid_input, "The cluster address is not valid.");
    // The link is stored even when no cluster was given, and the updated instance is sent back in
    // compact form.
    VELOR_TRY(auto instance, argocd::set_argo_cluster_link(context.state<ArgoCd>(),
                                                           context.text("id"), server, cluster));
    return BodyOutput::raw(common::write_compact(argocd::argo_instance_json(instance)));
}

// The dispatcher's own body of argocd_open: the application in the Argo CD web interface that
// a registered cluster names.
Status open_cluster_argocd(const clusters::ClusterRegistry& registry, Shell& shell,
                           const std::string& id, const std::string& namespace_,
                           const std::string& name) {
    // The namespace is checked through the list form of the validator, and the name as an object
    // name, before the registry is read.
    VELOR_CHECK(kube::validate_namespaces(std::vector<std::string>{namespace_}));
    VELOR_CHECK(kube::validate_object_name(name));
    VELOR_TRY(auto cluster, clusters::get_cluster(registry, id));
    // A missing address and an empty one are treated alike: both end in an invalid_input error
    // with a hint to set it.
    if (!cluster.argocd_url || cluster.argocd_url->empty())
        return AppError::make(ErrorCode::invalid_input, "This cluster has no Argo CD address.")
            .with_hint("Add it in the cluster settings to open applications in Argo CD.");
    return open_in_browser(shell, argo_app_address(*cluster.argocd_url, namespace_, name));
}

BodyResult argocd_open(CallContext& context) {
    // The check passes the error of open_cluster_argocd through; success gives an empty answer.
    VELOR_CHECK(open_cluster_argocd(context.state<clusters::ClusterRegistry>(), context.shell(),
                                    context.text("id"), context.text("namespace"),
                                    context.text("name")));
    return BodyOutput();
}

} // namespace

void register_argocd_bodies(Dispatcher& dispatcher) {
    // The two record readers are registered under these names; the commands below read their
    // "input" and "credentials" arguments through them.
    dispatcher.register_record<argocd::ArgoInstanceInput>("ArgoInstanceInput",
                                                          argocd::read_instance_input);
    dispatcher.register_record<argocd::ArgoCredentials>("ArgoCredentials",
                                                        argocd::read_credentials);
    dispatcher.register_sync("argocd_instances", argocd_instances);
    dispatcher.register_task("argocd_instance_test", argocd_instance_test);
    dispatcher.register_task("argocd_instance_save", argocd_instance_save);
    dispatcher.register_sync("argocd_instance_delete", argocd_instance_delete);
    dispatcher.register_sync("argocd_instance_open", argocd_instance_open);
    dispatcher.register_sync("argocd_cluster_link", argocd_cluster_link);
    dispatcher.register_sync("argocd_open", argocd_open);
}

} // namespace velor::commands
