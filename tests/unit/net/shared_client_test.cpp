#include "net/shared_client.hpp"

#include <cstdlib>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "net_test.hpp"

namespace velor::net {
namespace {

using namespace testing;
using velor::test::Peer;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class SharedClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        h2_ = new Peer(test::start_node_peer({{"mode", "h2"}}));
        http_ = new Peer(test::start_node_peer({{"mode", "http"}}));
        tiny_ = new Peer(test::start_tinyproxy(std::make_pair("alice", "s3cret")));
    }
    static void TearDownTestSuite() {
        for (auto* p : {h2_, http_, tiny_})
            delete p;
    }
    void TearDown() override { set_current_proxy(std::nullopt); }

    NetResult<Response> get(const HttpClient& client, std::string url) {
        return run_async(rt_,
                         [](HttpClient c, std::string url) -> asio::awaitable<NetResult<Response>> {
                             Request request{.url = url};
                             VELOR_NET_CO_TRY(auto response, co_await c.send(std::move(request)));
                             // Read the body within the total time-out, as callers do.
                             VELOR_NET_CO_TRY(auto body, co_await response.read_all());
                             (void)body;
                             co_return std::move(response);
                         }(client, std::move(url)));
    }
    static std::string hop(const std::string& to) {
        return "/redirect?to=" + boost::urls::encode(to, boost::urls::unreserved_chars);
    }

    // The system store, pointed at the test CA the way OpenSSL allows.
    ScopedEnv trust_{"SSL_CERT_FILE", test::test_certs().ca_file};
    static Peer *h2_, *http_, *tiny_;
    runtime::Runtime rt_{2};
};

Peer *SharedClientTest::h2_, *SharedClientTest::http_, *SharedClientTest::tiny_;

TEST_F(SharedClientTest, OneClientPerProxyValueAndTimeout) {
    auto a = shared_http_client(10).value();
    EXPECT_TRUE(shared_http_client(10).value().shares_pool_with(a));
    EXPECT_FALSE(shared_http_client(20).value().shares_pool_with(a));
    set_current_proxy("http://127.0.0.1:3128");
    auto proxied = shared_http_client(10).value();
    EXPECT_FALSE(proxied.shares_pool_with(a));
    set_current_proxy(std::nullopt);
    EXPECT_TRUE(shared_http_client(10).value().shares_pool_with(a));
    EXPECT_FALSE(build_http_client(10).value().shares_pool_with(a));
}

TEST_F(SharedClientTest, ProxySettingIsACopyAndRefusedAddressesAreInvalidInput) {
    set_current_proxy("http://one:1");
    auto copy = current_proxy();
    set_current_proxy("http://two:2");
    EXPECT_EQ(copy, "http://one:1");
    EXPECT_EQ(current_proxy(), "http://two:2");

    set_current_proxy("http://bad host:1");
    for (auto result : {build_http_client(5), shared_http_client(5)}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code(), ErrorCode::invalid_input);
        EXPECT_EQ(result.error().message(), "The proxy address is not valid.");
        EXPECT_TRUE(result.error().detail().has_value());
        EXPECT_FALSE(result.error().hint().has_value());
    }
}

TEST_F(SharedClientTest, AppProxyWinsOverTheEnvironment) {
    auto good = "http://alice:s3cret@127.0.0.1:" + std::to_string(tiny_->port);
    auto bad = "http://alice:wrong@127.0.0.1:" + std::to_string(tiny_->port);
    {
        ScopedEnv env("HTTPS_PROXY", bad);
        auto through_env = get(build_http_client(10).value(), h2_->url("https", "/hello"));
        ASSERT_FALSE(through_env.ok()) << "the environment's proxy is used without a setting";
        EXPECT_EQ(through_env.error().kind(), FailureKind::proxy);
        set_current_proxy(good);
        EXPECT_NET_OK(get(build_http_client(10).value(), h2_->url("https", "/hello")));
    }
    set_current_proxy(bad);
    auto through_setting = get(build_http_client(10).value(), http_->url("http", "/hello"));
    ASSERT_NET_OK(through_setting) << "plain http goes through the proxy too";
    // tinyproxy refuses forwarded requests with wrong credentials with 401.
    EXPECT_TRUE(through_setting->status == 401 || through_setting->status == 407)
        << through_setting->status;
}

TEST_F(SharedClientTest, RedirectsOnlyToHttpsAndAtMostFour) {
    auto client = build_http_client(10).value();
    auto to_http = get(client, h2_->url("https", hop(http_->url("http", "/hello"))));
    ASSERT_NET_OK(to_http);
    EXPECT_EQ(to_http->status, 302);

    std::string chain = h2_->url("https", "/hello");
    for (int i = 0; i < 4; ++i)
        chain = h2_->url("https", hop(chain));
    auto four = get(client, chain);
    ASSERT_NET_OK(four);
    EXPECT_EQ(four->status, 200);
    auto five = get(client, h2_->url("https", hop(chain)));
    ASSERT_FALSE(five.ok());
    EXPECT_EQ(five.error().text(), "error following redirect: too many redirects");
    // The first request itself may use http.
    EXPECT_NET_OK(get(client, http_->url("http", "/hello")));

    EXPECT_EQ(https_only_redirects("https://x/", {"a"}).action, RedirectAction::follow);
    EXPECT_EQ(https_only_redirects("http://x/", {"a"}).action, RedirectAction::stop);
    EXPECT_EQ(https_only_redirects("https://x/", {"a", "b", "c", "d", "e"}).action,
              RedirectAction::fail);
}

TEST_F(SharedClientTest, TotalTimeoutCoversASlowBody) {
    auto slow = get(build_http_client(1).value(), h2_->url("https", "/slowbody"));
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().kind(), FailureKind::timeout);
    EXPECT_EQ(slow.error().to_app_error().code(), ErrorCode::timeout);
}

} // namespace
} // namespace velor::net
