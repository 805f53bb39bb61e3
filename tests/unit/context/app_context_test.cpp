/*
 * Checks what generate_context builds from an empty argument. That covers the configuration with
 * its single main window, content policies and icons, the package facts, the window icon, the
 * updater plugin settings and the access authority. It also checks the semantic version parser
 * used for the package version.
 */
#include <gtest/gtest.h>

#include "context/app_context.hpp"

namespace velor::context {
namespace {

TEST(ApplicationContext, CarriesTheProgramsIdentityAndWindow) {
    const auto ctx = generate_context({});
    const auto& config = ctx.configuration;
    EXPECT_EQ(config.product_name, "Velor");
    EXPECT_EQ(config.version_text, "1.9.0");
    EXPECT_FALSE(config.app_identifier.empty());
    ASSERT_EQ(config.windows.size(), 1u);
    // window() looks a window up by its label and gives null for a label the configuration lacks,
    // as the splash lookup below shows.
    const auto* main = ctx.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->title, "Velor");
    EXPECT_EQ(main->width, 1440);
    EXPECT_EQ(main->height, 900);
    EXPECT_EQ(main->min_width, 1100);
    EXPECT_EQ(main->min_height, 700);
    // The main window is configured to start hidden.
    EXPECT_FALSE(main->visible);
    EXPECT_EQ(main->background.r, 0x0F);
    EXPECT_EQ(main->background.g, 0x11);
    EXPECT_EQ(main->background.b, 0x14);
    EXPECT_EQ(main->background.a, 0xFF);
    EXPECT_EQ(ctx.window("splash"), nullptr);
    // Both policies hold ten directives; only the development policy's style-src allows inline
    // styles.
    EXPECT_EQ(config.content_policy.directives().size(), 10u);
    EXPECT_EQ(config.development_policy.directives().size(), 10u);
    EXPECT_EQ(*config.development_policy.find("style-src"), "'self' 'unsafe-inline'");
    EXPECT_EQ(config.bundle_icons.size(), 5u);
}

TEST(ApplicationContext, CarriesPackageFactsIconAndUpdaterSettings) {
    const auto ctx = generate_context({});
    const auto& facts = ctx.package_facts;
    EXPECT_EQ(facts.package_name, "Velor");
    EXPECT_EQ(facts.package_version, (SemVer{1, 9, 0, "", ""}));
    EXPECT_EQ(facts.authors, "Velor team");
    EXPECT_EQ(facts.description, "Velor \xE2\x80\x94 Kubernetes desktop manager");
    // size() counts bytes, so the escaped multi-byte character in the description counts for more
    // than one.
    EXPECT_EQ(facts.description.size(), 36u);
    EXPECT_EQ(facts.library_name, "velor");
    EXPECT_EQ(ctx.window_icon.width, 32u);
    EXPECT_EQ(ctx.window_icon.height, 32u);
    // 4096 bytes is 32 by 32 pixels at four RGBA bytes each.
    EXPECT_EQ(ctx.window_icon.rgba.size(), 4096u);
    // The updater is the only plugin with settings, and it carries no endpoints key.
    ASSERT_EQ(ctx.configuration.plugin_settings.size(), 1u);
    const auto& updater = ctx.configuration.plugin_settings.at("updater");
    EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
    EXPECT_EQ(updater.at("requireSignedVersion"), true);
    EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
    EXPECT_FALSE(updater.contains("endpoints"));
    // 182 is the 176 program commands plus the six granted shell keys checked in access_test.
    EXPECT_EQ(ctx.access_authority.command_access.size(), 182u);
}

// Accepted versions have three dot-separated numbers without leading zeros, optionally followed by
// a non-empty '-' prerelease part and/or a '+' build part. Two or four numbers, '01', an empty
// number, a trailing '-' or '+', a 'v' prefix and the empty string all give nullopt.
TEST(SemVerParse, AcceptsOnlyWellFormedVersions) {
    struct Case {
        const char* text;
        std::optional<SemVer> version;
    };
    const Case cases[] = {
        {"1.9.0", SemVer{1, 9, 0, "", ""}},
        {"10.20.30", SemVer{10, 20, 30, "", ""}},
        {"1.0.0-rc.1", SemVer{1, 0, 0, "rc.1", ""}},
        {"1.0.0+build.5", SemVer{1, 0, 0, "", "build.5"}},
        {"1.0.0-beta+exp", SemVer{1, 0, 0, "beta", "exp"}},
        {"1.9", std::nullopt},
        {"1.9.0.1", std::nullopt},
        {"01.9.0", std::nullopt},
        {"1.9.0-", std::nullopt},
        {"1.9.0+", std::nullopt},
        {"v1.9.0", std::nullopt},
        {"", std::nullopt},
        {"1..0", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_semver(c.text), c.version) << c.text;
}

} // namespace
} // namespace velor::context
