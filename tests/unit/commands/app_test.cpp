// The application frame's own bodies: app_info and app_open_repository.
#include <gtest/gtest.h>

#include "common/app_identity.hpp"
#include "support/app/test_shell.hpp"

namespace velor {
namespace {

using nlohmann::json;
using Kind = CallResult::Kind;

// The payload is deliberately given a key that app_info declares no argument for. The reply is
// compared as exact text, not as parsed JSON, because the test also checks that it is compact and
// that version comes before logDir.
TEST(AppInfo, GivesVersionAndLogFolderCompactInThatOrder) {
    test::CommandHarness harness;
    auto result = harness.call("app_info", json{{"ignored", true}});
    ASSERT_EQ(result.kind, Kind::resolved);
    // The expected log folder is the harness's local folder joined with the app identifier
    // directory and "logs". Passing it through json(...).dump() quotes and escapes the path the
    // same way the reply must.
    auto log_dir = (harness.folders().local / "io.velor.desktop" / "logs").string();
    EXPECT_EQ(result.text, "{\"version\":\"" + std::string(common::app_version) +
                               "\",\"logDir\":" + json(log_dir).dump() + "}");
}

TEST(AppOpenRepository, OpensTheProjectPageAndGivesNull) {
    test::CommandHarness harness;
    auto result = harness.call("app_open_repository");
    EXPECT_EQ(result.kind, Kind::resolved);
    EXPECT_EQ(result.text, "null");
    // Exactly one URL must reach the shell's opener, and it must use https.
    ASSERT_EQ(harness.shell().opened().size(), 1u);
    EXPECT_TRUE(harness.shell().opened()[0].starts_with("https://"));
}

TEST(AppOpenRepository, BrowserFailureIsAnIoErrorWithTheOpenersText) {
    test::CommandHarness harness;
    // The opener is made to fail with text that carries a token, so the reply's detail can be
    // checked for what redaction keeps and what it removes.
    harness.shell().fail_opener("no browser; token=abc123");
    auto result = harness.call("app_open_repository");
    ASSERT_EQ(result.kind, Kind::failed);
    auto error = json::parse(result.text);
    EXPECT_EQ(error["code"], "io");
    EXPECT_EQ(error["message"], "The browser could not be opened.");
    EXPECT_EQ(error["hint"], nullptr);
    // The detail is the opener's text after redaction.
    auto detail = error["detail"].get<std::string>();
    // The opener's leading words survive, but the token's value must not appear anywhere in the
    // detail.
    EXPECT_TRUE(detail.starts_with("no browser")) << detail;
    EXPECT_EQ(detail.find("abc123"), std::string::npos) << detail;
}

} // namespace
} // namespace velor
