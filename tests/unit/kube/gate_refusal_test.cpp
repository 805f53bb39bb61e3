// A sign-out that lands while a cluster's client is being built: the gate's refusal answers
// that call only; it is never kept in the pool's slot, so the first call after signing in
// again connects at once instead of waiting out a back-off.
#include "clusters/registry.hpp"
#include "kube/connect.hpp"
#include "kube/runtime.hpp"
#include "kubeconfig/store.hpp"
#include "unit/kube/commands_fixture.hpp"

namespace velor::kube::testing {
namespace {

class GateRefusalWhileConnecting : public ResourceCommands {};

TEST_F(GateRefusalWhileConnecting, IsNotStoredInThePoolSlot) {
    auto& app = harness_.app();
    auto runtime = app.state<ClusterRuntime>();
    auto registry = app.state<clusters::ClusterRegistry>();
    auto store = app.state<kubeconfig::KubeconfigStore>();
    auto attempts = std::make_shared<int>(0);
    runtime->set_connector([=](const std::string& id, std::chrono::milliseconds read_timeout,
                               bool http2) -> boost::asio::awaitable<Result<ConnectedClient>> {
        if (++*attempts == 1)
            test::sign_out(); // signed out between the pool's gate check and the connection
        VELOR_CO_TRY(auto usable, kubeconfig::load_cluster_context(*registry, *store, id));
        auto summary =
            std::make_shared<const kubeconfig::ContextSummary>(std::move(usable.summary));
        VELOR_CO_TRY(auto client, co_await connect_cluster(usable.kubeconfig, read_timeout,
                                                           summary->name, http2));
        co_return ConnectedClient{std::move(client), std::move(summary)};
    });
    const Json args = {{"id", id_},
                       {"target", target_json("", "v1", "ConfigMap", "configmaps", true)},
                       {"query", {{"namespace", "gate-refusal"}}}};
    EXPECT_EQ(failed("resource_list", args)["message"], "Sign in to Velor first.");
    test::sign_in();
    EXPECT_TRUE(ok("resource_list", args).is_array());
    EXPECT_EQ(*attempts, 2);
    runtime->set_connector({});
}

} // namespace
} // namespace velor::kube::testing
