// Command body: opening one of an Ingress's own addresses in the browser.
#include <algorithm>

#include <boost/asio/awaitable.hpp>

#include "commands/cluster_calls.hpp"
#include "commands/register.hpp"
#include "kube/ingress.hpp"
#include "kube/target.hpp"
#include "lib.hpp"

namespace velor::commands {

namespace {

boost::asio::awaitable<BodyResult> ingress_open(CallContext& context) {
    // A one-element array lets the single namespace pass through the same validator that checks
    // namespace lists.
    const std::string namespaces[] = {context.text("namespace")};
    VELOR_CO_CHECK(kube::validate_namespaces(namespaces));
    VELOR_CO_CHECK(kube::validate_object_name(context.text("name")));
    // A client is taken only after both the namespace and the name have passed their checks.
    VELOR_CO_TRY(auto connected, co_await standard_client(context));
    std::string path = kube::resource_path("networking.k8s.io", "v1", "ingresses", namespaces[0],
                                           context.text("name"));
    // The Ingress is fetched again on every call, so the check below uses the object as it is now.
    auto ingress = co_await connected.client.get(std::move(path));
    if (!ingress.ok())
        co_return kube::map_change_error(ingress.error());
    // The URL must equal one of the addresses computed from the fetched Ingress, character for
    // character. A URL that differs only by a trailing slash is rejected, and only addresses taken
    // from the object reach open_external.
    const auto allowed = kube::ingress_addresses(*ingress);
    const auto& url = context.text("url");
    if (std::find(allowed.begin(), allowed.end(), url) == allowed.end())
        co_return AppError::make(ErrorCode::invalid_input,
                                 "This address is not one of the ingress's rules.");
    // A returned failure text from the shell becomes the detail of an io error.
    if (auto failure = context.shell().open_external(url))
        co_return AppError::make(ErrorCode::io, "The browser could not be opened.")
            .with_detail(*failure);
    co_return BodyOutput();
}

} // namespace

void register_ingress_bodies(Dispatcher& dispatcher) {
    dispatcher.register_task("ingress_open", ingress_open);
}

} // namespace velor::commands
