// Server and proxy addresses: what parses as a URL, and the address shown without credentials.
#include <gtest/gtest.h>

#include "kubeconfig/server_url.hpp"

namespace velor::kubeconfig {
namespace {

TEST(ServerUrl, StripsCredentialsIntoTheNormalizedForm) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        // No credentials, or not a URL: unchanged, character for character.
        {"https://API.example.com:443", "https://API.example.com:443"},
        {"not a url", "not a url"},
        {"https://@host.example.com", "https://@host.example.com"},
        // Credentials: removed, the rest normalized.
        {"https://alice:secret@API.Example.com:443", "https://api.example.com/"},
        {"https://alice@host.example.com:6443/k8s/clusters/c-1?x=1#f",
         "https://host.example.com:6443/k8s/clusters/c-1?x=1#f"},
        {"HTTP://u:p@proxy.example.com:80", "http://proxy.example.com/"},
        {"socks5://user:pw@127.0.0.1:1080", "socks5://127.0.0.1:1080"},
        {"https://:only-password@[::1]:8443/", "https://[::1]:8443/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_url_credentials(c.text), c.shown) << c.text;
}

TEST(ServerUrl, ParsesAsBrowsersDo) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"https://10.0.0.1:6443", true},
        {"  https://host.example.com\n", true},
        {"https://host.example.com/a b", true},
        {"localhost:6443", true}, // scheme "localhost"
        {"https://", false},
        {"https://exa mple.com", false},
        {"https://host:65536", false},
        {"6443", false},
        {"://host", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_url(c.text).has_value(), c.valid) << c.text;
    auto url = parse_url("HTTPS://Host.Example.com:443/k8s/clusters/x");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "host.example.com");
    EXPECT_EQ(url->port, "");
    EXPECT_EQ(url->path, "/k8s/clusters/x");
}

} // namespace
} // namespace velor::kubeconfig
