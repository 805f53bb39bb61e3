#include "net/connector.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "net_test.hpp"

namespace velor::net {
namespace {

using namespace testing;
using velor::test::Peer;
using velor::test::test_certs;

class ConnectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tls_peer_ = new Peer(test::start_node_peer({{"mode", "h2"}}));
        http_peer_ = new Peer(test::start_node_peer({{"mode", "http"}}));
    }
    static void TearDownTestSuite() {
        delete tls_peer_;
        delete http_peer_;
    }

    NetResult<Stream> open(ConnectTarget target) {
        return run_async(rt_, [](ConnectTarget t) -> asio::awaitable<NetResult<Stream>> {
            auto strand = asio::make_strand(co_await asio::this_coro::executor);
            co_return co_await connect(strand, t);
        }(std::move(target)));
    }

    TlsContext context(TlsSettings settings) {
        auto ctx = make_tls_context(settings);
        EXPECT_TRUE(ctx.ok());
        return ctx.ok() ? ctx.value() : nullptr;
    }

    ConnectTarget tls_target(TlsSettings settings) {
        ConnectTarget t{"127.0.0.1", tls_peer_->port};
        t.insecure = settings.insecure;
        t.tls = context(std::move(settings));
        return t;
    }

    static Peer* tls_peer_;
    static Peer* http_peer_;
    runtime::Runtime rt_{2};
};

Peer* ConnectorTest::tls_peer_ = nullptr;
Peer* ConnectorTest::http_peer_ = nullptr;

TEST_F(ConnectorTest, AlpnChoosesTheProtocolTheServerSupports) {
    struct Case {
        std::vector<std::string> offer;
        std::string chosen;
    } cases[] = {{{"h2", "http/1.1"}, "h2"}, {{"http/1.1"}, "http/1.1"}, {{}, ""}};
    for (auto& c : cases) {
        auto stream = open(tls_target({.ca_pem = test_certs().ca_pem, .alpn = c.offer}));
        ASSERT_NET_OK(stream);
        EXPECT_EQ(stream->alpn(), c.chosen);
    }
}

TEST_F(ConnectorTest, TlsVerificationOptions) {
    auto& certs = test_certs();
    struct Case {
        const char* name;
        TlsSettings settings;
        std::optional<std::string> verify_name;
        bool ok;
    } cases[] = {
        {"trusted CA data", {.ca_pem = certs.ca_pem}, std::nullopt, true},
        {"other name on the certificate", {.ca_pem = certs.ca_pem}, "alt.velor.test", true},
        {"name not on the certificate", {.ca_pem = certs.ca_pem}, "wrong.velor.test", false},
        {"untrusted CA", {.ca_pem = certs.other_ca_pem}, std::nullopt, false},
        {"system store does not know the test CA", {}, std::nullopt, false},
        {"insecure accepts anything",
         {.ca_pem = certs.other_ca_pem, .insecure = true},
         "wrong.velor.test",
         true},
        {"client certificate accepted by a server that does not ask",
         {.ca_pem = certs.ca_pem,
          .client_cert_pem = certs.client_cert_pem,
          .client_key_pem = certs.client_key_pem},
         std::nullopt,
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = tls_target(c.settings);
        target.verify_name = c.verify_name;
        auto stream = open(target);
        EXPECT_EQ(stream.ok(), c.ok) << (stream.ok() ? "" : describe(stream.error()));
        if (!c.ok && !stream.ok()) {
            EXPECT_EQ(stream.error().kind(), FailureKind::tls) << describe(stream.error());
        }
    }
}

TEST_F(ConnectorTest, BadTlsSettingsFailAsTls) {
    auto& certs = test_certs();
    EXPECT_FALSE(make_tls_context({.ca_pem = "not a certificate"}).ok());
    auto half = make_tls_context({.client_cert_pem = certs.client_cert_pem});
    ASSERT_FALSE(half.ok());
    EXPECT_EQ(half.error().kind(), FailureKind::tls);
    auto mismatched = make_tls_context(
        {.client_cert_pem = certs.client_cert_pem, .client_key_pem = certs.server_key_pem});
    ASSERT_FALSE(mismatched.ok());
    EXPECT_EQ(mismatched.error().kind(), FailureKind::tls);
}

TEST_F(ConnectorTest, FailureCategories) {
    auto closed_port = test::pick_free_port();
    // A server that accepts and then says nothing.
    asio::io_context silent_io;
    asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
    auto silent_port = silent.local_endpoint().port();

    struct Case {
        const char* name;
        ConnectTarget target;
        FailureKind kind;
    } cases[] = {
        {"unknown host", {"no-such-host.invalid", 443}, FailureKind::dns},
        {"closed port", {"127.0.0.1", closed_port}, FailureKind::refused},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = open(c.target);
        ASSERT_FALSE(stream.ok());
        EXPECT_EQ(stream.error().kind(), c.kind) << describe(stream.error());
    }

    auto target = tls_target({.ca_pem = test_certs().ca_pem});
    target.port = silent_port;
    target.timeout = std::chrono::milliseconds(150);
    auto stream = open(target);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().kind(), FailureKind::timeout) << describe(stream.error());
    EXPECT_EQ(stream.error().to_app_error().code(), velor::ErrorCode::timeout);
}

TEST_F(ConnectorTest, TunnelsThroughEachProxyKind) {
    auto tiny = test::start_tinyproxy();
    auto tiny_auth = test::start_tinyproxy(std::make_pair("alice", "s3cret"));
    auto dante = test::start_dante();
    auto dante_auth = test::start_dante(std::make_pair("velortest", "pw123"));
    auto https_proxy = test::start_node_peer({{"mode", "https-proxy"}, {"auth", "bob:pa55"}});

    auto proxy = [](const std::string& url) {
        auto p = parse_proxy_url(url);
        EXPECT_TRUE(p.ok());
        auto settings = p.value();
        settings.tls.ca_pem = test_certs().ca_pem;
        return settings;
    };
    auto port = [](const Peer& p) { return std::to_string(p.port); };
    struct Case {
        std::string name;
        ProxySettings proxy;
        bool ok;
    } cases[] = {
        {"http proxy", proxy("http://127.0.0.1:" + port(tiny)), true},
        {"http proxy with auth", proxy("http://alice:s3cret@127.0.0.1:" + port(tiny_auth)), true},
        {"http proxy, wrong password", proxy("http://alice:nope@127.0.0.1:" + port(tiny_auth)),
         false},
        {"http proxy, no credentials", proxy("http://127.0.0.1:" + port(tiny_auth)), false},
        {"socks5", proxy("socks5://127.0.0.1:" + port(dante)), true},
        {"socks5h with auth", proxy("socks5h://velortest:pw123@127.0.0.1:" + port(dante_auth)),
         true},
        {"socks5, wrong password", proxy("socks5://velortest:bad@127.0.0.1:" + port(dante_auth)),
         false},
        {"socks5, no credentials", proxy("socks5://127.0.0.1:" + port(dante_auth)), false},
        {"https proxy with auth", proxy("https://bob:pa55@localhost:" + port(https_proxy)), true},
        {"https proxy, wrong password", proxy("https://bob:x@localhost:" + port(https_proxy)),
         false},
        {"proxy not listening", proxy("http://127.0.0.1:" + std::to_string(test::pick_free_port())),
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto proxy_tls = make_tls_context(c.proxy.tls);
        ASSERT_NET_OK(proxy_tls);
        for (std::string host : {"127.0.0.1", "localhost"}) {
            auto target = tls_target({.ca_pem = test_certs().ca_pem, .alpn = {"h2", "http/1.1"}});
            target.host = host;
            target.proxy = &c.proxy;
            target.proxy_tls = proxy_tls.value();
            target.timeout = std::chrono::seconds(5);
            auto stream = open(target);
            EXPECT_EQ(stream.ok(), c.ok)
                << host << " " << (stream.ok() ? "" : describe(stream.error()));
            if (stream.ok())
                EXPECT_EQ(stream->alpn(), "h2");
            else
                EXPECT_EQ(stream.error().kind(), FailureKind::proxy) << describe(stream.error());
        }
    }
}

TEST_F(ConnectorTest, ProxyRefusingTheTargetPortIsAProxyFailure) {
    auto tiny = test::start_tinyproxy(std::nullopt, 1);
    auto settings = parse_proxy_url("http://127.0.0.1:" + std::to_string(tiny.port)).value();
    auto target = tls_target({.ca_pem = test_certs().ca_pem});
    target.proxy = &settings;
    auto stream = open(target);
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error().kind(), FailureKind::proxy) << describe(stream.error());
    EXPECT_EQ(stream.error().to_app_error().code(), velor::ErrorCode::proxy);
}

} // namespace
} // namespace velor::net
