#include <gtest/gtest.h>

#include <QUrl>

#include "desktop/asset_scheme.hpp"
#include "desktop/navigation.hpp"
#include "desktop/web_page.hpp"

namespace velor::desktop {
namespace {

TEST(NavigationGuard, KeepsEveryViewOnTheEmbeddedFrontEnd) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // about:blank is allowed only bare, with no fragment or path; every http, https, file, data,
    // javascript and blob address is refused, as is a string with no scheme.
    const Case cases[] = {
        {"velor://app/index.html", true},
        {"velor://app/", true},
        {"velor://app/clusters/abc?x=1#top", true},
        {"velor://other/x", true}, // the scheme is ours whatever the host
        {"VELOR://APP/index.html", true},
        {"about:blank", true},
        {"about:blank#x", false},
        {"about:blank/x", false},
        {"about:srcdoc", false},
        {"http://localhost:8080/", false},
        {"https://example.com/", false},
        {"http://127.0.0.1:1420/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"javascript:alert(1)", false},
        {"blob:velor://app/1234", false},
        {"", false},
        {"index.html", false}, // no scheme
    };
    // Each string is parsed by QUrl first, which lower-cases the scheme, so the upper-case velor
    // address passes.
    for (const auto& c : cases)
        EXPECT_EQ(allow_navigation(QUrl(QString::fromUtf8(c.url))), c.allowed) << c.url;
}

TEST(NavigationGuard, ComparesTheAboutAddressExactly) {
    // A trailing space or an empty first field is enough to refuse the about address.
    EXPECT_TRUE(navigation_guard({"about", "", "about:blank"}));
    EXPECT_FALSE(navigation_guard({"about", "", "about:blank "}));
    EXPECT_FALSE(navigation_guard({"", "", "about:blank"}));
}

// Only http, https, mailto and tel links go outside the program; local files, scripts, the
// program's own scheme and other network schemes do not.
TEST(ExternalLinks, OnlyWebMailAndPhoneAddressesLeaveTheProgram) {
    struct Case {
        const char* url;
        bool external;
    };
    const Case cases[] = {
        {"https://kubernetes.io/", true},          {"http://example.com/", true},
        {"mailto:ops@example.com", true},          {"tel:+4912345", true},
        {"file:///home/user/.kube/config", false}, {"javascript:alert(1)", false},
        {"velor://app/index.html", false},         {"smb://server/share", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(opens_externally(QUrl(QString::fromUtf8(c.url))), c.external) << c.url;
}

TEST(AssetUrls, NameThePagesOfTheProgramsOwnOrigin) {
    EXPECT_EQ(asset_url("index.html").toString(), "velor://app/index.html");
    EXPECT_TRUE(is_asset_url(QUrl("velor://app/splash.html")));
    // Unlike allow_navigation, is_asset_url requires the host app as well as the velor scheme.
    EXPECT_FALSE(is_asset_url(QUrl("velor://evil/index.html")));
    EXPECT_FALSE(is_asset_url(QUrl("https://app/index.html")));
    EXPECT_FALSE(is_asset_url(QUrl("about:blank")));
}

} // namespace
} // namespace velor::desktop
