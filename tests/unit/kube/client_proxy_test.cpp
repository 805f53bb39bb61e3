// The proxy of cluster clients: the kubeconfig's proxy-url first, else HTTPS_PROXY or
// ALL_PROXY unless NO_PROXY exempts the server; HTTP/2 through an http proxy, HTTP/1.1
// through any other; and real requests through tinyproxy and dante.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/net_peers.hpp"
#include "unit/kube/kube_test.hpp"

namespace velor::kube {
namespace {

using testing::fixed_env;
using testing::Json;

TEST(ChooseProxy, KubeconfigFirstThenTheEnvironment) {
    const std::string server = "https://a.b.c";
    struct Case {
        std::string name;
        std::optional<std::string> proxy_url;
        std::string server;
        std::map<std::string, std::string> env;
        std::optional<std::string> proxy;
    };
    const std::string env_proxy = "http://env-proxy:3128";
    const std::vector<Case> cases{
        {"none", std::nullopt, server, {}, std::nullopt},
        {"https_proxy", std::nullopt, server, {{"HTTPS_PROXY", env_proxy}}, env_proxy},
        {"lower case", std::nullopt, server, {{"https_proxy", env_proxy}}, env_proxy},
        {"blank https, all_proxy used",
         std::nullopt,
         server,
         {{"HTTPS_PROXY", "  "}, {"ALL_PROXY", "socks5://s:1080"}},
         "socks5://s:1080"},
        {"no_proxy star",
         std::nullopt,
         server,
         {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "*"}},
         std::nullopt},
        {"no_proxy suffix",
         std::nullopt,
         server,
         {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "x.y, .b.c"}},
         std::nullopt},
        {"no_proxy suffix, own name",
         std::nullopt,
         "https://b.c",
         {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "*.b.c"}},
         std::nullopt},
        {"no_proxy suffix is no substring",
         std::nullopt,
         "https://xb.c",
         {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "b.c"}},
         env_proxy},
        {"no_proxy port matches",
         std::nullopt,
         "https://a.b.c:6443",
         {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "a.b.c:6443"}},
         std::nullopt},
        {"no_proxy port differs from the default 443",
         std::nullopt,
         server,
         {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "a.b.c:6443"}},
         env_proxy},
        {"no_proxy cidr matches nothing",
         std::nullopt,
         "https://10.1.2.3",
         {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "10.0.0.0/8"}},
         env_proxy},
        {"no_proxy exact ip",
         std::nullopt,
         "https://10.1.2.3",
         {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "10.1.2.3"}},
         std::nullopt},
        {"no_proxy case",
         std::nullopt,
         "https://A.B.C",
         {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "A.b.C"}},
         std::nullopt},
        {"kubeconfig wins over no_proxy",
         "http://kc:8080",
         server,
         {{"HTTPS_PROXY", env_proxy}, {"NO_PROXY", "*"}},
         "http://kc:8080"},
        {"server without host",
         std::nullopt,
         "not a url",
         {{"HTTPS_PROXY", env_proxy}},
         std::nullopt},
        {"excluded value is never parsed",
         std::nullopt,
         server,
         {{"HTTPS_PROXY", "http://bad host"}, {"NO_PROXY", "a.b.c"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = choose_proxy(c.proxy_url, c.server, fixed_env(c.env));
        ASSERT_TRUE(chosen.ok()) << c.name << ": " << testing::describe(chosen.error());
        EXPECT_EQ(*chosen, c.proxy) << c.name;
    }
    auto bad = choose_proxy(std::nullopt, server, fixed_env({{"ALL_PROXY", "http://bad host"}}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), ErrorCode::proxy);
    EXPECT_EQ(bad.error().message(), "The HTTPS_PROXY environment variable is not a valid URL.");
    EXPECT_TRUE(bad.error().detail());
}

kubeconfig::SingleContextKubeconfig sim_kubeconfig(std::optional<std::string> proxy_url = {}) {
    auto cluster = testing::sim_cluster_body();
    if (proxy_url)
        cluster["proxy-url"] = *proxy_url;
    return testing::make_kubeconfig(cluster, testing::sim_admin_user_body());
}

std::string last_protocol() {
    auto requests = testing::sim().requests();
    return requests.empty() ? "" : requests.back()["protocol"].get<std::string>();
}

TEST(ClientProxy, Http2ThroughTinyproxyFromTheEnvironment) {
    auto proxy = test::start_tinyproxy();
    const auto address = proxy.url("http");
    auto client = testing::connect(sim_kubeconfig(), fixed_env({{"HTTPS_PROXY", address}}));
    ASSERT_TRUE(client.ok()) << testing::describe(client.error());
    EXPECT_FALSE(client->facts().http1_only);
    ASSERT_TRUE(client->facts().proxy);
    auto version = testing::get_json(*client, "/version");
    ASSERT_TRUE(version.ok()) << version.error().text();
    EXPECT_EQ(last_protocol(), "HTTP/2");
    // NO_PROXY for the server: a direct connection even though the proxy is gone.
    proxy.stop();
    auto direct = testing::connect(
        sim_kubeconfig(), fixed_env({{"HTTPS_PROXY", address}, {"NO_PROXY", "127.0.0.1"}}));
    ASSERT_TRUE(direct.ok());
    EXPECT_FALSE(direct->facts().proxy);
    EXPECT_TRUE(testing::get_json(*direct, "/version").ok());
    // Through the stopped proxy: the proxy failure.
    auto through_dead = testing::connect(sim_kubeconfig(), fixed_env({{"HTTPS_PROXY", address}}));
    ASSERT_TRUE(through_dead.ok());
    auto failed = testing::get_json(*through_dead, "/version");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(classify_cluster_error(failed.error()).code(), ErrorCode::proxy)
        << failed.error().text();
}

TEST(ClientProxy, KubeconfigProxyWithCredentialsIsMasked) {
    auto proxy = test::start_tinyproxy(std::pair<std::string, std::string>{"pu", "pw-secret"});
    const auto address = "http://pu:pw-secret@127.0.0.1:" + std::to_string(proxy.port);
    auto client = testing::connect(sim_kubeconfig(address), fixed_env({{"NO_PROXY", "*"}}));
    ASSERT_TRUE(client.ok()) << testing::describe(client.error());
    ASSERT_TRUE(client->facts().proxy);
    EXPECT_THAT(*client->facts().proxy, ::testing::Not(::testing::HasSubstr("pw-secret")));
    auto version = testing::get_json(*client, "/version");
    ASSERT_TRUE(version.ok()) << version.error().text();
    // Wrong credentials: the proxy refuses, and the failure says so.
    auto refused =
        testing::connect(sim_kubeconfig("http://pu:wrong@127.0.0.1:" + std::to_string(proxy.port)));
    ASSERT_TRUE(refused.ok());
    auto failed = testing::get_json(*refused, "/version");
    ASSERT_FALSE(failed.ok());
    auto error = classify_cluster_error(failed.error());
    EXPECT_EQ(error.code(), ErrorCode::proxy);
    EXPECT_THAT(*error.detail(), ::testing::Not(::testing::HasSubstr("wrong")));
}

TEST(ClientProxy, SocksProxyGivesHttp1ThroughDante) {
    auto dante = test::start_dante();
    auto client =
        testing::connect(sim_kubeconfig("socks5://127.0.0.1:" + std::to_string(dante.port)));
    ASSERT_TRUE(client.ok()) << testing::describe(client.error());
    EXPECT_TRUE(client->facts().http1_only);
    auto version = testing::get_json(*client, "/version");
    ASSERT_TRUE(version.ok()) << version.error().text();
    EXPECT_EQ(last_protocol(), "HTTP/1.1");
}

TEST(ClientProxy, ProxyAddressesThatCannotBeUsed) {
    auto bad_url = testing::connect(sim_kubeconfig("http://bad host:1"));
    ASSERT_FALSE(bad_url.ok());
    EXPECT_EQ(bad_url.error().code(), ErrorCode::proxy);
    auto bad_env =
        testing::connect(sim_kubeconfig(), fixed_env({{"HTTPS_PROXY", "http://bad host"}}));
    ASSERT_FALSE(bad_env.ok());
    EXPECT_EQ(bad_env.error().message(),
              "The HTTPS_PROXY environment variable is not a valid URL.");
    // An https proxy address gives the HTTP/1.1 stack.
    auto https_proxy = testing::connect(sim_kubeconfig("https://127.0.0.1:1"));
    ASSERT_TRUE(https_proxy.ok());
    EXPECT_TRUE(https_proxy->facts().http1_only);
}

} // namespace
} // namespace velor::kube
