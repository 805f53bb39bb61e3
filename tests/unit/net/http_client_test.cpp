#include "net/http_client.hpp"

#include <csignal>
#include <future>
#include <memory>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "net_test.hpp"
#include "runtime/task.hpp"

namespace velor::net {
namespace {

using namespace testing;
using nlohmann::json;
using velor::test::Peer;
using velor::test::test_certs;

std::string expected_pattern(std::size_t n) {
    static const std::string unit = "0123456789abcdefghijklmnopqrstuvwxyz\n";
    std::string out;
    out.reserve(n);
    while (out.size() < n)
        out += unit.substr(0, std::min(unit.size(), n - out.size()));
    return out;
}

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        h2_ = new Peer(test::start_node_peer({{"mode", "h2"}, {"maxConcurrentStreams", 10}}));
        https_ = new Peer(test::start_node_peer({{"mode", "https"}}));
        http_ = new Peer(test::start_node_peer({{"mode", "http"}}));
        client_cert_ =
            new Peer(test::start_node_peer({{"mode", "h2"}, {"requestClientCert", true}}));
    }
    static void TearDownTestSuite() {
        for (auto* p : {h2_, https_, http_, client_cert_})
            delete p;
    }

    static ClientSettings trusted() {
        ClientSettings s;
        s.tls.ca_pem = test_certs().ca_pem;
        return s;
    }
    HttpClient client(ClientSettings s = trusted()) {
        auto c = HttpClient::build(std::move(s));
        EXPECT_TRUE(c.ok());
        return c.value();
    }

    struct Fetched {
        int status = 0;
        std::string protocol;
        std::string body;
        Headers headers;
    };
    NetResult<Fetched> fetch(const HttpClient& c, Request request) {
        return run_async(rt_, [](HttpClient c, Request r) -> asio::awaitable<NetResult<Fetched>> {
            VELOR_NET_CO_TRY(auto response, co_await c.send(std::move(r)));
            VELOR_NET_CO_TRY(auto body, co_await response.read_all(256 << 20));
            co_return Fetched{response.status, response.protocol, std::move(body),
                              response.headers};
        }(c, std::move(request)));
    }
    NetResult<Fetched> get(const HttpClient& c, const std::string& url) {
        return fetch(c, Request{.url = url});
    }

    static Peer *h2_, *https_, *http_, *client_cert_;
    runtime::Runtime rt_{3};
};

Peer *HttpClientTest::h2_, *HttpClientTest::https_, *HttpClientTest::http_,
    *HttpClientTest::client_cert_;

TEST_F(HttpClientTest, ChoosesHttp2ByAlpnUnlessForcedToHttp1) {
    auto forced = trusted();
    forced.http1_only = true;
    struct Case {
        const char* name;
        ClientSettings settings;
        std::string url;
        std::string protocol;
        std::string peer_saw;
    } cases[] = {
        {"h2 server", trusted(), h2_->url("https", "/hello"), "h2", "2.0"},
        {"h2 server, HTTP/1.1 forced", forced, h2_->url("https", "/hello"), "http/1.1", "1.1"},
        {"TLS server without ALPN", trusted(), https_->url("https", "/hello"), "http/1.1", "1.1"},
        {"plain http", trusted(), http_->url("http", "/hello"), "http/1.1", "1.1"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = client(c.settings);
        for (int round = 0; round < 2; ++round) {
            auto r = get(cl, c.url);
            ASSERT_NET_OK(r);
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->protocol, c.protocol);
            EXPECT_EQ(json::parse(r->body)["proto"], c.peer_saw);
        }
        EXPECT_EQ(cl.connections_opened(), 1u) << "the second request reuses the connection";
    }
}

// Header compression must never put a credential into the connection's shared table, where
// a later request's compressed size could reveal it.
TEST_F(HttpClientTest, CredentialHeadersAreSentNeverIndexedOverHttp2) {
    auto cl = client(trusted());
    auto r = fetch(cl, Request{.method = "GET",
                               .url = h2_->url("https", "/echo"),
                               .headers = {{"Authorization", "Bearer t0ken"},
                                           {"Cookie", "a=b"},
                                           {"X-Custom", "value"}}});
    ASSERT_NET_OK(r);
    auto echoed = json::parse(r->body);
    EXPECT_EQ(echoed["proto"], "2.0");
    EXPECT_EQ(echoed["headers"]["authorization"], "Bearer t0ken");
    ASSERT_TRUE(echoed["sensitive"].is_array()) << echoed;
    std::set<std::string> sensitive(echoed["sensitive"].begin(), echoed["sensitive"].end());
    EXPECT_TRUE(sensitive.contains("authorization")) << echoed["sensitive"];
    EXPECT_TRUE(sensitive.contains("cookie")) << echoed["sensitive"];
    EXPECT_FALSE(sensitive.contains("x-custom")) << echoed["sensitive"];
}

TEST_F(HttpClientTest, RequestBodiesAndHeadersOnBothProtocols) {
    auto body = expected_pattern(300000);
    for (bool http1 : {false, true}) {
        SCOPED_TRACE(http1 ? "http/1.1" : "h2");
        auto s = trusted();
        s.http1_only = http1;
        s.default_headers = {{"X-Default", "yes"}, {"X-Both", "default"}};
        auto cl = client(s);
        auto r = fetch(cl, Request{.method = "PUT",
                                   .url = h2_->url("https", "/echo?q=1"),
                                   .headers = {{"X-Custom", "value"}, {"X-Both", "mine"}},
                                   .body = body});
        ASSERT_NET_OK(r);
        auto echoed = json::parse(r->body);
        EXPECT_EQ(echoed["method"], "PUT");
        EXPECT_EQ(echoed["path"], "/echo?q=1");
        EXPECT_EQ(echoed["length"], body.size());
        EXPECT_EQ(echoed["body"], body);
        EXPECT_EQ(echoed["headers"]["x-custom"], "value");
        EXPECT_EQ(echoed["headers"]["x-default"], "yes");
        EXPECT_EQ(echoed["headers"]["x-both"], "mine");
        EXPECT_EQ(echoed["headers"]["accept"], "*/*");
    }
}

TEST_F(HttpClientTest, BodiesStreamInChunks) {
    constexpr std::size_t n = 5 * 1024 * 1024 + 17;
    auto forced = trusted();
    forced.http1_only = true;
    struct Case {
        const char* name;
        ClientSettings settings;
        std::string url;
    } cases[] = {
        {"h2", trusted(), h2_->url("https", "/bytes?n=" + std::to_string(n))},
        {"http/1.1 content-length", forced, h2_->url("https", "/bytes?n=" + std::to_string(n))},
        {"http/1.1 chunked", trusted(),
         http_->url("http", "/bytes?chunked=1&n=" + std::to_string(n))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = client(c.settings);
        auto stats = run_async(
            rt_,
            [](HttpClient cl,
               std::string url) -> asio::awaitable<NetResult<std::pair<std::size_t, std::string>>> {
                Request request{.url = url}; // named: see the note in connector.cpp
                VELOR_NET_CO_TRY(auto response, co_await cl.send(std::move(request)));
                std::size_t chunks = 0;
                std::string all;
                VELOR_NET_CO_CHECK(co_await response.for_each_chunk([&](std::string_view chunk) {
                    ++chunks;
                    all += chunk;
                    return true;
                }));
                co_return std::make_pair(chunks, std::move(all));
            }(cl, c.url));
        ASSERT_NET_OK(stats);
        EXPECT_GT(stats->first, 10u);
        EXPECT_TRUE(stats->second == expected_pattern(n));
    }
}

// A body read parked for data that never comes ends as soon as its task is aborted, on both
// protocols; no read time-out is set, so only the cancellation can end it.
TEST_F(HttpClientTest, AbortingATaskEndsABodyReadWaitingForData) {
    auto forced = trusted();
    forced.http1_only = true;
    for (const auto& settings : {trusted(), forced}) {
        SCOPED_TRACE(settings.http1_only ? "http/1.1" : "h2");
        auto first_part = std::make_shared<std::promise<void>>();
        auto reader =
            runtime::Task::spawn(rt_.executor(),
                                 [cl = client(settings), url = h2_->url("https", "/slowbody"),
                                  first_part]() -> asio::awaitable<void> {
                                     Request request{.url = url};
                                     auto response = co_await cl.send(std::move(request));
                                     if (!response.ok())
                                         co_return;
                                     bool told = false;
                                     co_await response->for_each_chunk([&](std::string_view) {
                                         if (!std::exchange(told, true))
                                             first_part->set_value();
                                         return true;
                                     });
                                 });
        ASSERT_EQ(first_part->get_future().wait_for(std::chrono::seconds(30)),
                  std::future_status::ready);
        reader.abort();
        auto joined = asio::co_spawn(rt_.executor(), reader.join(), asio::use_future);
        // A guard against a hang, not a timing check.
        ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(joined.get().ok());
    }
}

TEST_F(HttpClientTest, GzipDecodingAndBodyCap) {
    auto s = trusted();
    s.decode_gzip = true;
    auto decoding = client(s);
    for (bool http1 : {false, true}) {
        auto settings = s;
        settings.http1_only = http1;
        auto r = get(client(settings), h2_->url("https", "/gzip?n=2000000"));
        ASSERT_NET_OK(r);
        EXPECT_TRUE(r->body == expected_pattern(2000000));
    }
    auto raw = get(client(), h2_->url("https", "/gzip?n=2000000"));
    ASSERT_NET_OK(raw);
    EXPECT_LT(raw->body.size(), 100000u);
    EXPECT_EQ(raw->body.substr(0, 2), "\x1f\x8b");

    auto capped = run_async(
        rt_, [](HttpClient c, std::string url) -> asio::awaitable<NetResult<std::string>> {
            Request request{.url = url}; // named: see the note in connector.cpp
            VELOR_NET_CO_TRY(auto response, co_await c.send(std::move(request)));
            co_return co_await response.read_all(1000);
        }(client(), h2_->url("https", "/bytes?n=5000")));
    ASSERT_FALSE(capped.ok());
    EXPECT_NE(capped.error().text().find("larger than 1000"), std::string::npos);
}

TEST_F(HttpClientTest, HundredConcurrentStreams) {
    auto forced = trusted();
    forced.http1_only = true;
    for (bool http1 : {false, true}) {
        SCOPED_TRACE(http1 ? "http/1.1" : "h2 (server allows 10 at a time)");
        auto cl = client(http1 ? forced : trusted());
        auto url = h2_->url("https", "/bytes?n=200000");
        auto results = run_async(
            rt_, [](HttpClient cl, std::string url) -> asio::awaitable<std::vector<std::size_t>> {
                auto ex = co_await asio::this_coro::executor;
                std::vector<std::future<std::size_t>> futures;
                for (int i = 0; i < 100; ++i)
                    futures.push_back(asio::co_spawn(
                        ex,
                        [](HttpClient cl, std::string url) -> asio::awaitable<std::size_t> {
                            Request request{.url = url}; // named: see the note in connector.cpp
                            auto response = co_await cl.send(std::move(request));
                            if (!response.ok())
                                co_return 0;
                            auto body = co_await response->read_all();
                            co_return body.ok() ? body->size() : 0;
                        }(cl, url),
                        asio::use_future));
                std::vector<std::size_t> sizes;
                for (auto& f : futures) {
                    // Waiting on a future would block a worker; poll instead.
                    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                        asio::steady_timer t(ex, std::chrono::milliseconds(5));
                        co_await t.async_wait(asio::use_awaitable);
                    }
                    sizes.push_back(f.get());
                }
                co_return sizes;
            }(cl, url));
        ASSERT_EQ(results.size(), 100u);
        for (auto size : results)
            EXPECT_EQ(size, 200000u);
        if (!http1) {
            EXPECT_EQ(cl.connections_opened(), 1u);
        }
    }
}

TEST_F(HttpClientTest, FailureCategories) {
    asio::io_context silent_io;
    asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    auto short_total = trusted();
    short_total.total_timeout = std::chrono::milliseconds(300);
    auto short_total_h1 = short_total;
    short_total_h1.http1_only = true;
    auto short_read = trusted();
    short_read.io.read = std::chrono::milliseconds(300);
    auto untrusted = ClientSettings{};
    untrusted.tls.ca_pem = test_certs().other_ca_pem;

    struct Case {
        const char* name;
        ClientSettings settings;
        std::string url;
        FailureKind kind;
    } cases[] = {
        {"unknown host", trusted(), "https://no-such-host.invalid/", FailureKind::dns},
        {"closed port", trusted(), "https://127.0.0.1:" + std::to_string(test::pick_free_port()),
         FailureKind::refused},
        {"untrusted CA", untrusted, h2_->url("https", "/hello"), FailureKind::tls},
        {"silent server", short_total, silent_url, FailureKind::timeout},
        {"no answer over h2", short_total, h2_->url("https", "/hang"), FailureKind::timeout},
        {"no answer over http/1.1", short_total_h1, h2_->url("https", "/hang"),
         FailureKind::timeout},
        {"slow body over h2", short_total, h2_->url("https", "/slowbody"), FailureKind::timeout},
        {"slow body over http/1.1", short_total_h1, h2_->url("https", "/slowbody"),
         FailureKind::timeout},
        {"read time-out", short_read, h2_->url("https", "/hang"), FailureKind::timeout},
        {"stream reset over h2", trusted(), h2_->url("https", "/reset"), FailureKind::connection},
        {"connection cut over http/1.1", trusted(), http_->url("http", "/reset"),
         FailureKind::connection},
        {"not a URL", trusted(), "::nope", FailureKind::invalid},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = get(client(c.settings), c.url);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind) << describe(r.error());
    }

    auto status =
        run_async(rt_, [](HttpClient c, std::string url) -> asio::awaitable<NetResult<Response>> {
            Request request{.url = url}; // named: see the note in connector.cpp
            VELOR_NET_CO_TRY(auto response, co_await c.send(std::move(request)));
            co_return co_await require_success(std::move(response));
        }(client(), h2_->url("https", "/status?code=503")));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), FailureKind::status);
    EXPECT_EQ(status.error().status(), 503);
    EXPECT_NE(status.error().text().find("status 503"), std::string::npos);
}

// A server that accepts connections, counts them and never speaks TLS.
class SilentServer {
public:
    SilentServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        accept_next();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SilentServer() {
        asio::post(io_, [this] { acceptor_.close(); });
        io_.stop();
        thread_.join();
    }
    std::string url() const {
        return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
    }
    int accepted() const { return accepted_.load(); }

private:
    void accept_next() {
        acceptor_.async_accept([this](IoErrorCode ec, asio::ip::tcp::socket socket) {
            if (ec)
                return;
            ++accepted_;
            held_.push_back(std::move(socket));
            accept_next();
        });
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<int> accepted_{0};
    std::vector<asio::ip::tcp::socket> held_;
    std::thread thread_;
};

TEST_F(HttpClientTest, ConcurrentRequestsShareOneFailedConnect) {
    SilentServer server;
    auto s = trusted();
    s.connect_timeout = std::chrono::milliseconds(300);
    auto cl = client(s);
    auto url = server.url();
    auto kinds = run_async(
        rt_, [](HttpClient cl, std::string url) -> asio::awaitable<std::vector<FailureKind>> {
            auto ex = co_await asio::this_coro::executor;
            std::vector<std::future<FailureKind>> futures;
            for (int i = 0; i < 20; ++i)
                futures.push_back(asio::co_spawn(
                    ex,
                    [](HttpClient cl, std::string url) -> asio::awaitable<FailureKind> {
                        Request request{.url = url};
                        auto response = co_await cl.send(std::move(request));
                        co_return response.ok() ? FailureKind::invalid : response.error().kind();
                    }(cl, url),
                    asio::use_future));
            std::vector<FailureKind> out;
            for (auto& f : futures) {
                while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    asio::steady_timer t(ex, std::chrono::milliseconds(5));
                    co_await t.async_wait(asio::use_awaitable);
                }
                out.push_back(f.get());
            }
            co_return out;
        }(cl, url));
    ASSERT_EQ(kinds.size(), 20u);
    for (auto kind : kinds)
        EXPECT_EQ(kind, FailureKind::timeout);
    EXPECT_EQ(server.accepted(), 1) << "the waiting requests share the one failed attempt";
}

// The request that opens a route's first connection is aborted at some point of the connect
// (before it starts, while the name is looked up, during the TLS handshake): the next request
// of the same client still succeeds or fails, it never waits for a gate nobody opens.
class AbortedFirstConnect : public HttpClientTest {
protected:
    // Sends a request in a task, waits for `point`, aborts the task, then sends a second
    // request; the second one's outcome (a guard against a hang, not a timing check).
    NetResult<Fetched> after_aborted_first(const HttpClient& cl, const std::string& url,
                                           const std::function<void()>& point) {
        auto first = runtime::Task::spawn(rt_.executor(), [cl, url]() -> asio::awaitable<void> {
            Request request{.url = url};
            co_await cl.send(std::move(request));
        });
        point();
        first.abort();
        auto joined = asio::co_spawn(rt_.executor(), first.join(), asio::use_future);
        EXPECT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto second = asio::co_spawn(
            rt_.executor(),
            [](HttpClient cl, std::string url) -> asio::awaitable<NetResult<Fetched>> {
                Request request{.url = url};
                VELOR_NET_CO_TRY(auto response, co_await cl.send(std::move(request)));
                VELOR_NET_CO_TRY(auto body, co_await response.read_all(1 << 20));
                co_return Fetched{response.status, response.protocol, std::move(body),
                                  response.headers};
            }(cl, url),
            asio::use_future);
        if (second.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return NetError(FailureKind::timeout, "the second request hung");
        return second.get();
    }
};

TEST_F(AbortedFirstConnect, TheNextRequestReachesAServerThatAnswers) {
    const std::vector<std::chrono::microseconds> points{
        std::chrono::microseconds(0), std::chrono::microseconds(200),
        std::chrono::microseconds(1000), std::chrono::microseconds(5000)};
    for (auto point : points) {
        SCOPED_TRACE("aborted after " + std::to_string(point.count()) + " us");
        auto cl = client(); // a client of its own: its first connection is the one aborted
        auto fetched = after_aborted_first(cl, h2_->url("https", "/hello", "localhost"),
                                           [point] { std::this_thread::sleep_for(point); });
        ASSERT_NET_OK(fetched);
        EXPECT_EQ(fetched->status, 200);
        EXPECT_EQ(fetched->protocol, "h2");
    }
}

TEST_F(AbortedFirstConnect, TheNextRequestToASilentServerFailsInsteadOfHanging) {
    // The first request is aborted in the middle of its TLS handshake.
    SilentServer server;
    auto s = trusted();
    s.connect_timeout = std::chrono::milliseconds(500);
    auto cl = client(s);
    auto fetched = after_aborted_first(cl, server.url(), [&] {
        for (int i = 0; i < 3000 && server.accepted() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error().kind(), FailureKind::timeout) << describe(fetched.error());
    EXPECT_EQ(fetched.error().text().find("hung"), std::string::npos) << describe(fetched.error());
    EXPECT_EQ(server.accepted(), 2) << "the second request opened a connection of its own";
}

TEST_F(HttpClientTest, HeadersWithLineBreaksAreRefused) {
    for (auto& headers :
         {Headers{{"X-A", "one\r\nX-Injected: two"}}, Headers{{"X-A", std::string("a\0b", 3)}},
          Headers{{"Bad Name", "v"}}, Headers{{"X-B\n", "v"}}}) {
        for (bool http1 : {false, true}) {
            auto s = trusted();
            s.http1_only = http1;
            auto r =
                fetch(client(s), Request{.url = h2_->url("https", "/echo"), .headers = headers});
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), FailureKind::invalid);
        }
    }
}

TEST_F(HttpClientTest, ClientCertificates) {
    auto with_cert = trusted();
    with_cert.tls.client_cert_pem = test_certs().client_cert_pem;
    with_cert.tls.client_key_pem = test_certs().client_key_pem;
    for (bool http1 : {false, true}) {
        SCOPED_TRACE(http1 ? "http/1.1" : "h2");
        auto s = with_cert;
        s.http1_only = http1;
        auto r = get(client(s), client_cert_->url("https", "/hello"));
        ASSERT_NET_OK(r);
        EXPECT_EQ(json::parse(r->body)["clientCert"], "velor-client");
        auto without = trusted();
        without.http1_only = http1;
        auto refused = get(client(without), client_cert_->url("https", "/hello"));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind(), FailureKind::tls) << describe(refused.error());
    }
}

TEST_F(HttpClientTest, ServerNameDistinctFromTheAddress) {
    auto s = trusted();
    s.tls.server_name = "alt.velor.test";
    EXPECT_NET_OK(get(client(s), h2_->url("https", "/hello")));
    s.tls.server_name = "wrong.velor.test";
    auto wrong = get(client(s), h2_->url("https", "/hello"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), FailureKind::tls);
    auto insecure = ClientSettings{};
    insecure.tls.insecure = true;
    EXPECT_NET_OK(get(client(insecure), h2_->url("https", "/hello")));
}

TEST_F(HttpClientTest, RedirectsFollowThePolicyAndDropCredentialsAcrossOrigins) {
    auto s = trusted();
    s.redirects = [](const std::string&, const std::vector<std::string>& visited) {
        if (visited.size() >= 5)
            return RedirectDecision{RedirectAction::fail, "too many redirects"};
        return RedirectDecision{RedirectAction::follow, ""};
    };
    auto cl = client(s);
    auto hop = [&](const std::string& to) {
        return "/redirect?to=" + boost::urls::encode(to, boost::urls::unreserved_chars);
    };
    auto final_url = h2_->url("https", "/echo");
    std::string chain = final_url;
    for (int i = 0; i < 4; ++i)
        chain = h2_->url("https", hop(chain));
    auto four = get(cl, chain);
    ASSERT_NET_OK(four);
    EXPECT_EQ(four->status, 200);
    auto five = get(cl, h2_->url("https", hop(chain)));
    ASSERT_FALSE(five.ok());
    EXPECT_NE(five.error().text().find("too many redirects"), std::string::npos);

    Headers secrets = {{"Authorization", "Bearer t0ken"}, {"Cookie", "a=b"}, {"X-Api-Key", "k"}};
    struct Case {
        const char* name;
        std::string target;
        bool keeps_credentials;
    } cases[] = {
        {"same origin", h2_->url("https", "/echo"), true},
        {"other host name", h2_->url("https", "/echo", "localhost"), false},
        {"https to http", http_->url("http", "/echo"), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = fetch(cl, Request{.url = h2_->url("https", hop(c.target)), .headers = secrets});
        ASSERT_NET_OK(r);
        auto headers = json::parse(r->body)["headers"];
        EXPECT_EQ(headers.contains("authorization"), c.keeps_credentials);
        EXPECT_EQ(headers.contains("cookie"), c.keeps_credentials);
        EXPECT_EQ(headers.contains("x-api-key"), c.keeps_credentials);
    }

    auto see_other = fetch(cl, Request{.method = "POST",
                                       .url = h2_->url("https", hop(final_url) + "&code=303"),
                                       .body = "data"});
    ASSERT_NET_OK(see_other);
    EXPECT_EQ(json::parse(see_other->body)["method"], "GET");
    auto temporary = fetch(cl, Request{.method = "POST",
                                       .url = h2_->url("https", hop(final_url) + "&code=307"),
                                       .body = "data"});
    ASSERT_NET_OK(temporary);
    EXPECT_EQ(json::parse(temporary->body)["method"], "POST");
    EXPECT_EQ(json::parse(temporary->body)["body"], "data");

    auto no_policy = get(client(), h2_->url("https", hop(final_url)));
    ASSERT_NET_OK(no_policy);
    EXPECT_EQ(no_policy->status, 302);
}

TEST_F(HttpClientTest, Http2GoawayMovesToANewConnection) {
    auto cl = client();
    auto bye = get(cl, h2_->url("https", "/goaway"));
    ASSERT_NET_OK(bye);
    auto after = get(cl, h2_->url("https", "/hello"));
    ASSERT_NET_OK(after);
    EXPECT_EQ(after->protocol, "h2");
    EXPECT_EQ(cl.connections_opened(), 2u);
}

TEST_F(HttpClientTest, Http2PingsKeepAnIdleConnectionAndDetectADeadOne) {
    auto peer = test::start_node_peer({{"mode", "h2only"}});
    auto s = trusted();
    s.http2.ping_interval = std::chrono::milliseconds(50);
    // Generous for a loaded machine: only the dead server below should ever miss it.
    s.http2.ping_timeout = std::chrono::milliseconds(2000);
    auto cl = client(s);
    ASSERT_NET_OK(get(cl, peer.url("https", "/hello")));
    // Several PING rounds pass while idle; the acknowledgements keep the connection.
    run_async(rt_, []() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        co_await t.async_wait(asio::use_awaitable);
        co_return 0;
    }());
    ASSERT_NET_OK(get(cl, peer.url("https", "/hello")));
    EXPECT_EQ(cl.connections_opened(), 1u);

    // A server that stops answering: the open request fails once a PING goes unanswered.
    kill(peer.process.pid(), SIGSTOP);
    auto stuck = get(cl, peer.url("https", "/hello"));
    kill(peer.process.pid(), SIGCONT);
    ASSERT_FALSE(stuck.ok());
    EXPECT_EQ(stuck.error().kind(), FailureKind::timeout) << describe(stuck.error());
}

TEST(Http2Settings, KeepAliveIntervalFromTheReadTimeout) {
    using std::chrono::milliseconds;
    EXPECT_EQ(keep_alive_interval(milliseconds(15000)), milliseconds(7500));
    EXPECT_EQ(keep_alive_interval(milliseconds(300000)), milliseconds(30000));
    EXPECT_EQ(keep_alive_interval(milliseconds(60000)), milliseconds(30000));
    EXPECT_EQ(keep_alive_interval(std::nullopt), milliseconds(30000));
    Http2Settings defaults;
    EXPECT_EQ(defaults.connection_window, 16777216u);
    EXPECT_EQ(defaults.stream_window, 4194304u);
    EXPECT_EQ(defaults.ping_timeout, milliseconds(15000));
    EXPECT_TRUE(defaults.ping_while_idle);
}

} // namespace
} // namespace velor::net
