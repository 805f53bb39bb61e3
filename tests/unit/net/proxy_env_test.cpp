#include "net/proxy_env.hpp"

#include <map>

#include <gtest/gtest.h>

#include "net/proxy.hpp"

namespace velor::net {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(Env env) {
    return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end())
            return std::nullopt;
        return it->second;
    };
}

TEST(ProxyFromEnv, UpperCaseFirstBlankStopsTheSearch) {
    struct Case {
        const char* name;
        Env env;
        std::optional<std::string> expected;
    } cases[] = {
        {"upper", {{"HTTPS_PROXY", "http://u:1"}, {"https_proxy", "http://l:1"}}, "http://u:1"},
        {"lower when upper unset", {{"https_proxy", "http://l:1"}}, "http://l:1"},
        {"blank upper gives nothing",
         {{"HTTPS_PROXY", "  \t"}, {"https_proxy", "http://l:1"}},
         std::nullopt},
        {"value kept untrimmed", {{"HTTPS_PROXY", " http://p:1 "}}, " http://p:1 "},
        {"nothing set", {}, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(proxy_from_env("HTTPS_PROXY", lookup(c.env)), c.expected);
    }
}

TEST(NoProxy, EntryRules) {
    struct Case {
        const char* no_proxy;
        const char* host;
        std::uint16_t port;
        bool matches;
    } cases[] = {
        {"*", "anything.example", 443, true},
        {"b.c", "b.c", 443, true},
        {"b.c", "a.b.c", 443, true},
        {".b.c", "a.b.c", 443, true},
        {".b.c", "b.c", 443, true},
        {"*.b.c", "a.b.c", 443, true},
        {"*.b.c", "b.c", 443, true},
        {".b.c", "xb.c", 443, false},
        {"a.b.c:6443", "a.b.c", 6443, true},
        {"a.b.c:6443", "a.b.c", 443, false},
        {"a.b.c:+6443", "a.b.c", 6443, true},
        {"a.b.c:+", "a.b.c", 443, false}, // a lone sign is no port: host part "a.b.c:+"
        {"a.b.c:99999", "a.b.c", 443, false},
        {" , ,other.c,  A.B.C  ", "a.b.c", 443, true},
        {"10.0.0.0/8", "10.1.2.3", 443, false},
        {"10.1.2.3", "10.1.2.3", 443, true},
        {"10.1.2.3", "10.1.2.4", 443, false},
        {"", "a.b.c", 443, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.no_proxy) + " vs " + c.host);
        EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host, c.port), c.matches);
    }
}

TEST(ClusterEnvProxy, Choice) {
    struct Case {
        const char* name;
        const char* server;
        Env env;
        std::optional<std::string> expected;
    } cases[] = {
        {"https proxy",
         "https://api.b.c:6443",
         {{"HTTPS_PROXY", "http://p:3128"}},
         "http://p:3128"},
        {"all proxy when https blank",
         "https://api.b.c",
         {{"HTTPS_PROXY", "   "}, {"ALL_PROXY", "socks5://s:1080"}},
         "socks5://s:1080"},
        {"no proxy star",
         "https://api.b.c",
         {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
         std::nullopt},
        {"no proxy suffix",
         "https://a.b.c",
         {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".b.c"}},
         std::nullopt},
        {"no proxy other port still proxied",
         "https://a.b.c",
         {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.b.c:6443"}},
         "http://p:1"},
        {"no proxy matching port",
         "https://a.b.c:6443",
         {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.b.c:6443"}},
         std::nullopt},
        {"host compared in lower case",
         "https://API.B.C",
         {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.b.c"}},
         std::nullopt},
        {"server without host", "not a url", {{"HTTPS_PROXY", "http://p:1"}}, std::nullopt},
        {"no candidate", "https://a.b.c", {{"HTTP_PROXY", "http://p:1"}}, std::nullopt},
        {"unparsable but exempt",
         "https://a.b.c",
         {{"HTTPS_PROXY", "http://bad host:1"}, {"NO_PROXY", "a.b.c"}},
         std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = cluster_env_proxy(c.server, lookup(c.env));
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result.value(), c.expected);
    }
}

TEST(ClusterEnvProxy, UnparsableCandidateIsAProxyError) {
    for (const char* var : {"HTTPS_PROXY", "ALL_PROXY"}) {
        auto result = cluster_env_proxy("https://a.b.c", lookup({{var, "http://bad host:1"}}));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code(), ErrorCode::proxy);
        EXPECT_EQ(result.error().message(),
                  "The HTTPS_PROXY environment variable is not a valid URL.");
        EXPECT_TRUE(result.error().detail().has_value());
        EXPECT_FALSE(result.error().hint().has_value());
    }
}

TEST(EnvProxies, PerSchemeWithFallbackAndExemptions) {
    auto env = lookup({{"HTTPS_PROXY", "http://s:1"},
                       {"http_proxy", "http://h:1"},
                       {"ALL_PROXY", "http://a:1"},
                       {"NO_PROXY", "direct.c"}});
    auto proxies = EnvProxies::read(env);
    EXPECT_EQ(proxies.for_target("https", "x.c", 443), "http://s:1");
    EXPECT_EQ(proxies.for_target("http", "x.c", 80), "http://h:1");
    EXPECT_EQ(proxies.for_target("https", "direct.c", 443), std::nullopt);
    EXPECT_EQ(proxies.for_target("http", "Sub.Direct.C", 80), std::nullopt);

    auto cgi = EnvProxies::read(lookup(
        {{"HTTP_PROXY", "http://h:1"}, {"REQUEST_METHOD", "GET"}, {"ALL_PROXY", "http://a:1"}}));
    EXPECT_EQ(cgi.for_target("http", "x.c", 80), "http://a:1");
}

TEST(ProxyUrl, ParsingAndMasking) {
    auto p = parse_proxy_url("http://us%40er:p%3Ass@proxy.corp:3128");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->kind, ProxyKind::http);
    EXPECT_EQ(p->host, "proxy.corp");
    EXPECT_EQ(p->port, 3128);
    EXPECT_EQ(p->username, "us@er");
    EXPECT_EQ(p->password, "p:ss");

    struct Case {
        const char* url;
        ProxyKind kind;
        std::uint16_t port;
    } cases[] = {{"proxy.corp:8080", ProxyKind::http, 8080},
                 {"https://proxy.corp", ProxyKind::https, 443},
                 {"socks5h://[::1]:1081", ProxyKind::socks5, 1081},
                 {"SOCKS5://p", ProxyKind::socks5, 1080},
                 {"http://p", ProxyKind::http, 80}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parse_proxy_url(c.url);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->kind, c.kind);
        EXPECT_EQ(parsed->port, c.port);
    }
    for (const char* bad : {"ftp://p:21", "http://", "http://p:0", "http://bad host:1"}) {
        auto parsed = parse_proxy_url(bad);
        ASSERT_FALSE(parsed.ok()) << bad;
        EXPECT_EQ(parsed.error().kind(), FailureKind::invalid);
    }

    EXPECT_EQ(mask_proxy_user_info("http://alice:secret@proxy:3128"),
              "http://[REDACTED]@proxy:3128");
    EXPECT_EQ(mask_proxy_user_info("http://proxy:3128"), "http://proxy:3128");
    EXPECT_EQ(mask_proxy_user_info("alice:s@cret@proxy:1"), "[REDACTED]@proxy:1");
    EXPECT_EQ(describe_proxy(*p), "http://proxy.corp:3128");
}

} // namespace
} // namespace velor::net

#include "net/cluster_transport.hpp"

namespace velor::net {
namespace {

TEST(ClusterTransport, WhenHttp1IsUsed) {
    struct Case {
        const char* name;
        bool http2_allowed;
        std::optional<std::string> proxy;
        Env env;
        bool http1;
    } cases[] = {
        {"default", true, std::nullopt, {}, false},
        {"not allowed", false, std::nullopt, {}, true},
        {"VELOR_HTTP1=1", true, std::nullopt, {{"VELOR_HTTP1", "1"}}, true},
        {"VELOR_HTTP1=true", true, std::nullopt, {{"VELOR_HTTP1", "true"}}, false},
        {"VELOR_HTTP1=01", true, std::nullopt, {{"VELOR_HTTP1", "01"}}, false},
        {"VELOR_HTTP1 with blanks", true, std::nullopt, {{"VELOR_HTTP1", " 1"}}, false},
        {"http proxy", true, "http://p:3128", {}, false},
        {"https proxy", true, "https://p:3128", {}, true},
        {"socks5 proxy", true, "socks5://p:1080", {}, true},
        {"proxy without scheme", true, "p:3128", {}, true},
    };
    for (auto& c : cases)
        EXPECT_EQ(cluster_http1_only(c.http2_allowed, c.proxy, lookup(c.env)), c.http1) << c.name;
}

TEST(ClusterTransport, FixedSettings) {
    using namespace std::chrono;
    auto s = cluster_client_settings(milliseconds(15000), false);
    EXPECT_EQ(s.connect_timeout, seconds(8));
    EXPECT_EQ(s.io.read, milliseconds(15000));
    EXPECT_EQ(s.io.write, seconds(295));
    EXPECT_EQ(s.http2.ping_interval, milliseconds(7500));
    EXPECT_EQ(s.http2.ping_timeout, seconds(15));
    EXPECT_TRUE(s.http2.ping_while_idle);
    EXPECT_EQ(s.http2.connection_window, 16777216u);
    EXPECT_EQ(s.http2.stream_window, 4194304u);
    EXPECT_EQ(cluster_client_settings(seconds(300), false).http2.ping_interval, seconds(30));
    EXPECT_EQ(cluster_client_settings(std::nullopt, true).http2.ping_interval, seconds(30));
    EXPECT_TRUE(cluster_client_settings(std::nullopt, true).http1_only);
}

} // namespace
} // namespace velor::net
