#include "net/http_client.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "net_test.hpp"

namespace velor::net {
namespace {

using namespace testing;
using nlohmann::json;
using velor::test::Peer;
using velor::test::test_certs;

class HttpProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        h2_ = new Peer(test::start_node_peer({{"mode", "h2"}}));
        http_ = new Peer(test::start_node_peer({{"mode", "http"}}));
        tiny_ = new Peer(test::start_tinyproxy(std::make_pair("alice", "s3cret")));
        dante_ = new Peer(test::start_dante(std::make_pair("velortest", "pw123")));
        https_proxy_ =
            new Peer(test::start_node_peer({{"mode", "https-proxy"}, {"auth", "bob:pa55"}}));
    }
    static void TearDownTestSuite() {
        for (auto* p : {h2_, http_, tiny_, dante_, https_proxy_})
            delete p;
    }

    static std::string proxy_url(const std::string& scheme, const std::string& user_info,
                                 const Peer& peer, const std::string& host = "127.0.0.1") {
        return scheme + "://" + user_info + host + ":" + std::to_string(peer.port);
    }

    NetResult<std::string> fetch(ClientSettings settings, std::string url,
                                 std::string* protocol = nullptr) {
        settings.tls.ca_pem = test_certs().ca_pem;
        auto client = HttpClient::build(std::move(settings));
        if (!client.ok())
            return std::move(client).error();
        std::string proto;
        auto body =
            run_async(rt_,
                      [](HttpClient c, std::string url,
                         std::string& proto) -> asio::awaitable<NetResult<std::string>> {
                          Request request{.url = url};
                          VELOR_NET_CO_TRY(auto response, co_await c.send(std::move(request)));
                          proto = response.protocol;
                          VELOR_NET_CO_TRY(auto ok, co_await require_success(std::move(response)));
                          co_return co_await ok.read_all();
                      }(client.value(), std::move(url), proto));
        if (protocol)
            *protocol = proto;
        return body;
    }

    static ProxySettings proxy(const std::string& url) {
        auto p = parse_proxy_url(url).value();
        p.tls.ca_pem = test_certs().ca_pem;
        return p;
    }

    static Peer *h2_, *http_, *tiny_, *dante_, *https_proxy_;
    runtime::Runtime rt_{2};
};

Peer *HttpProxyTest::h2_, *HttpProxyTest::http_, *HttpProxyTest::tiny_, *HttpProxyTest::dante_,
    *HttpProxyTest::https_proxy_;

TEST_F(HttpProxyTest, EveryProxyKindCarriesHttp2AndPlainHttp) {
    struct Case {
        const char* name;
        std::string proxy;
    } cases[] = {
        {"http proxy", proxy_url("http", "alice:s3cret@", *tiny_)},
        {"socks5 proxy", proxy_url("socks5h", "velortest:pw123@", *dante_)},
        {"https proxy", proxy_url("https", "bob:pa55@", *https_proxy_, "localhost")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool http1 : {false, true}) {
            ClientSettings s;
            s.proxy = proxy(c.proxy);
            s.http1_only = http1;
            std::string protocol;
            auto secure = fetch(s, h2_->url("https", "/hello", "localhost"), &protocol);
            ASSERT_NET_OK(secure);
            EXPECT_EQ(protocol, http1 ? "http/1.1" : "h2");
            EXPECT_EQ(json::parse(*secure)["path"], "/hello");
        }
        ClientSettings s;
        s.proxy = proxy(c.proxy);
        auto plain = fetch(s, http_->url("http", "/echo?x=1"));
        ASSERT_NET_OK(plain);
        EXPECT_EQ(json::parse(*plain)["path"], "/echo?x=1");
    }
}

TEST_F(HttpProxyTest, ProxyRefusalsAreProxyFailures) {
    for (auto& url : {proxy_url("http", "alice:wrong@", *tiny_), proxy_url("http", "", *tiny_),
                      proxy_url("socks5", "velortest:bad@", *dante_),
                      proxy_url("https", "bob:x@", *https_proxy_, "localhost")}) {
        SCOPED_TRACE(url);
        ClientSettings s;
        s.proxy = proxy(url);
        auto r = fetch(s, h2_->url("https", "/hello"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), FailureKind::proxy) << describe(r.error());
    }
    // A forward request through the proxy without credentials gets its 407 as the answer.
    ClientSettings s;
    s.proxy = proxy(proxy_url("http", "", *tiny_));
    auto client = HttpClient::build(s).value();
    auto status = run_async(rt_, [](HttpClient c, std::string url) -> asio::awaitable<int> {
        Request request{.url = url};
        auto response = co_await c.send(std::move(request));
        co_return response.ok() ? response->status : -1;
    }(client, http_->url("http", "/hello")));
    EXPECT_EQ(status, 407);
}

TEST_F(HttpProxyTest, EnvironmentProxiesPerSchemeAndNoProxy) {
    auto lookup = [](std::map<std::string, std::string> env) -> EnvLookup {
        return [env](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(std::string(name));
            return it == env.end() ? std::nullopt : std::optional(it->second);
        };
    };
    auto good = proxy_url("http", "alice:s3cret@", *tiny_);
    auto bad = proxy_url("http", "alice:wrong@", *tiny_);
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string url;
        bool ok;
    } cases[] = {
        {"https through HTTPS_PROXY", {{"HTTPS_PROXY", good}}, h2_->url("https", "/hello"), true},
        {"https proxy really used", {{"HTTPS_PROXY", bad}}, h2_->url("https", "/hello"), false},
        {"NO_PROXY goes direct",
         {{"HTTPS_PROXY", bad}, {"NO_PROXY", "127.0.0.1"}},
         h2_->url("https", "/hello"),
         true},
        {"ALL_PROXY as fallback", {{"ALL_PROXY", bad}}, h2_->url("https", "/hello"), false},
        {"http uses HTTP_PROXY, not HTTPS_PROXY",
         {{"HTTPS_PROXY", bad}, {"http_proxy", good}},
         http_->url("http", "/hello"),
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientSettings s;
        s.env_proxies = EnvProxies::read(lookup(c.env));
        auto r = fetch(s, c.url);
        EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? *r : describe(r.error()));
        if (!c.ok && !r.ok() && c.url.starts_with("https")) {
            EXPECT_EQ(r.error().kind(), FailureKind::proxy);
        }
    }
}

} // namespace
} // namespace velor::net
