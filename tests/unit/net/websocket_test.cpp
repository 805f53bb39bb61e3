#include "net/websocket.hpp"

#include <nlohmann/json.hpp>

#include "net_test.hpp"

namespace velor::net {
namespace {

using namespace testing;
using nlohmann::json;
using velor::test::Peer;
using velor::test::test_certs;

class WebSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ws_ = new Peer(test::start_node_peer({{"mode", "ws"}}));
        wss_ = new Peer(test::start_node_peer({{"mode", "wss"}}));
        http_ = new Peer(test::start_node_peer({{"mode", "http"}}));
        tiny_ = new Peer(test::start_tinyproxy());
    }
    static void TearDownTestSuite() {
        for (auto* p : {ws_, wss_, http_, tiny_})
            delete p;
    }
    static WebSocketOptions options() {
        WebSocketOptions o;
        o.tls.ca_pem = test_certs().ca_pem;
        o.subprotocols = {"v5.channel.k8s.io", "v4.channel.k8s.io"};
        o.headers = {{"X-Session", "abc"}};
        return o;
    }

    struct Exchange {
        std::string subprotocol;
        json hello;
        std::vector<WebSocketMessage> echoes;
        std::optional<CloseInfo> close;
    };
    // Connects, reads the greeting, sends each message and reads its echo, then asks the
    // server to close.
    NetResult<Exchange> talk(std::string url, WebSocketOptions o,
                             std::vector<WebSocketMessage> messages) {
        return run_async(
            rt_,
            [](std::string url, WebSocketOptions o,
               std::vector<WebSocketMessage> messages) -> asio::awaitable<NetResult<Exchange>> {
                VELOR_NET_CO_TRY(auto ws,
                                 co_await WebSocket::connect(std::move(url), std::move(o)));
                Exchange ex;
                ex.subprotocol = ws.subprotocol();
                VELOR_NET_CO_TRY(auto hello, co_await ws.receive());
                ex.hello = json::parse(hello->data);
                VELOR_NET_CO_CHECK(co_await ws.ping("still there?"));
                for (auto& m : messages) {
                    if (m.binary) {
                        VELOR_NET_CO_CHECK(co_await ws.send_binary(m.data));
                    } else {
                        VELOR_NET_CO_CHECK(co_await ws.send_text(m.data));
                    }
                    VELOR_NET_CO_TRY(auto echo, co_await ws.receive());
                    ex.echoes.push_back(*echo);
                }
                VELOR_NET_CO_CHECK(co_await ws.send_text("close-me"));
                VELOR_NET_CO_TRY(auto end, co_await ws.receive());
                if (!end)
                    ex.close = ws.close_info();
                co_return ex;
            }(std::move(url), std::move(o), std::move(messages)));
    }

    static Peer *ws_, *wss_, *http_, *tiny_;
    runtime::Runtime rt_{2};
};

Peer *WebSocketTest::ws_, *WebSocketTest::wss_, *WebSocketTest::http_, *WebSocketTest::tiny_;

TEST_F(WebSocketTest, SubprotocolFramesAndCloseCodes) {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    auto with_proxy = options();
    with_proxy.proxy = parse_proxy_url("http://127.0.0.1:" + std::to_string(tiny_->port)).value();
    struct Case {
        const char* name;
        std::string url;
        WebSocketOptions options;
    } cases[] = {
        {"ws", ws_->url("ws", "/exec?x=1"), options()},
        {"wss", wss_->url("wss", "/exec?x=1"), options()},
        {"wss through an http proxy", wss_->url("wss", "/exec?x=1", "localhost"), with_proxy},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = talk(c.url, c.options,
                      {{false, "hello"}, {true, bytes}, {true, std::string(300000, 'z')}});
        ASSERT_NET_OK(r);
        EXPECT_EQ(r->subprotocol, "v5.channel.k8s.io");
        EXPECT_EQ(r->hello["protocol"], "v5.channel.k8s.io");
        EXPECT_EQ(r->hello["path"], "/exec?x=1");
        EXPECT_EQ(r->hello["headers"]["x-session"], "abc");
        ASSERT_EQ(r->echoes.size(), 3u);
        EXPECT_FALSE(r->echoes[0].binary);
        EXPECT_EQ(r->echoes[0].data, "hello");
        EXPECT_TRUE(r->echoes[1].binary);
        EXPECT_EQ(r->echoes[1].data, bytes);
        EXPECT_EQ(r->echoes[2].data.size(), 300000u);
        ASSERT_TRUE(r->close.has_value());
        EXPECT_EQ(r->close->code, 4000);
        EXPECT_EQ(r->close->reason, "asked to close");
    }
}

TEST_F(WebSocketTest, NoSubprotocolChosenAndClientClose) {
    auto o = options();
    o.subprotocols = {"unknown.protocol"};
    auto r = run_async(
        rt_, [](std::string url, WebSocketOptions o) -> asio::awaitable<NetResult<std::string>> {
            VELOR_NET_CO_TRY(auto ws, co_await WebSocket::connect(std::move(url), std::move(o)));
            VELOR_NET_CO_CHECK(co_await ws.close(1000, "done"));
            co_return ws.subprotocol();
        }(ws_->url("ws", "/"), o));
    ASSERT_NET_OK(r);
    EXPECT_EQ(*r, "");
}

TEST_F(WebSocketTest, RefusedUpgradeAndFailures) {
    struct Case {
        const char* name;
        std::string url;
        FailureKind kind;
    } cases[] = {
        {"server without WebSocket", http_->url("ws", "/"), FailureKind::status},
        {"closed port", "ws://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/",
         FailureKind::refused},
        {"untrusted certificate", wss_->url("wss", "/"), FailureKind::tls},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        if (c.kind == FailureKind::tls)
            o.tls.ca_pem = test_certs().other_ca_pem;
        auto r =
            run_async(rt_, [](std::string url, WebSocketOptions o) -> asio::awaitable<NetStatus> {
                VELOR_NET_CO_TRY(auto ws,
                                 co_await WebSocket::connect(std::move(url), std::move(o)));
                (void)ws;
                co_return Done{};
            }(c.url, o));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind) << describe(r.error());
        if (c.kind == FailureKind::status) {
            EXPECT_EQ(r.error().status(), 404);
        }
    }
}

} // namespace
} // namespace velor::net
