// The environment's proxy through the connection test of an import session: an address
// without a scheme is an http proxy, and one that cannot be read is refused in words.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/app/replies.hpp"
#include "support/app/test_shell.hpp"
#include "support/net_peers.hpp"
#include "unit/kube/kube_test.hpp"

namespace velor::kube::testing {
namespace {

// HTTPS_PROXY for one test; the variables the test may have inherited are put back after it.
class EnvProxyCommand : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
            if (const char* value = std::getenv(name))
                saved_.emplace_back(name, value);
            ::unsetenv(name);
        }
        std::ifstream in(sim().kubeconfig());
        std::stringstream text;
        text << in.rdbuf();
        session_ = test::resolved_reply(
            harness_.call("kubeconfig_inspect",
                          Json{{"source", {{"kind", "pasted"}, {"text", text.str()}}}}),
            "kubeconfig_inspect")["sessionId"];
    }
    void TearDown() override {
        ::unsetenv("HTTPS_PROXY");
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    CallResult test_connection() {
        return harness_.call("kubeconfig_test", Json{{"sessionId", session_}, {"context", "sim"}});
    }

    test::CommandHarness harness_;
    std::string session_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(EnvProxyCommand, AnAddressWithoutASchemeIsAnHttpProxy) {
    auto proxy = test::start_tinyproxy();
    ::setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.port)).c_str(), 1);
    auto tested = test_connection();
    ASSERT_EQ(tested.kind, CallResult::Kind::resolved) << tested.text;
    // Through that proxy: once it is gone, the same test fails as a proxy failure.
    proxy.stop();
    auto through_dead = test_connection();
    ASSERT_EQ(through_dead.kind, CallResult::Kind::failed) << through_dead.text;
    EXPECT_EQ(Json::parse(through_dead.text)["code"], "proxy") << through_dead.text;
}

TEST_F(EnvProxyCommand, AnAddressThatCannotBeReadIsRefusedInWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"proxy.example:http", "the port of the proxy address is not a number from 1 to 65535"},
        {"http://proxy example:3128",
         "the proxy address contains a space or a character not allowed in an address"},
        {"[::1:3128", "the proxy address opens an IPv6 address with \"[\" but does not close it"},
    };
    for (const auto& [address, reason] : cases) {
        SCOPED_TRACE(address);
        ::setenv("HTTPS_PROXY", address, 1);
        auto refused = test::failed_reply(test_connection(), "kubeconfig_test");
        EXPECT_EQ(refused["code"], "proxy");
        EXPECT_EQ(refused["message"], "The HTTPS_PROXY environment variable is not a valid URL.");
        EXPECT_EQ(refused["detail"], reason);
    }
}

} // namespace
} // namespace velor::kube::testing
