// The value rules of the preferences and the proxy address rule.
#include <gtest/gtest.h>

#include <string>

#include "app_settings.hpp"
#include "preferences/rules.hpp"

namespace velor::preferences {
namespace {

struct TextCase {
    std::string text;
    bool valid;
};

void expect_rule(bool (*rule)(std::string_view), std::initializer_list<TextCase> cases) {
    for (const auto& c : cases)
        EXPECT_EQ(rule(c.text), c.valid) << "\"" << c.text << "\"";
}

TEST(PreferencesRules, GroupName) {
    const TextCase cases[] = {
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {"Team A.b_c-d", true},
        {"   ", true}, // not trimmed
        {"", false},
        {"a/b", false},
        {"Équipe 東京 ٣", true}, // letters and digits of any script
        {"a\tb", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_group_name(c.text).ok(), c.valid) << c.text;
    auto error = check_group_name("a/b");
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().code(), ErrorCode::invalid_input);
    EXPECT_EQ(error.error().message(), "This is not a valid group name.");
    EXPECT_EQ(error.error().detail(), "a/b");
    EXPECT_EQ(error.error().hint(),
              "Use letters, digits, space, '-', '_' or '.' (max 32 characters).");
}

TEST(PreferencesRules, ColourFontTimezoneClusterId) {
    expect_rule(check_color, {{"#1a2B3c", true},
                              {"#1a2b3", false},
                              {"1a2b3c4", false},
                              {"#1a2b3g", false},
                              {"red", false}});
    expect_rule(check_font_name, {{"Fira Code", true},
                                  {"JetBrains-Mono 2", true},
                                  {"  ", false},
                                  {"", false},
                                  {"Font_Name", false},
                                  {std::string(64, 'x'), true},
                                  {std::string(65, 'x'), false}});
    expect_rule(check_timezone, {{"Europe/Berlin", true},
                                 {"Etc/GMT+1", true},
                                 {"", false},
                                 {"Europe Berlin", false},
                                 {std::string(65, 'a'), false}});
    expect_rule(check_cluster_id, {{"abc-1.x_y", true},
                                   {std::string(64, 'a'), true},
                                   {std::string(65, 'a'), false},
                                   {"a b", false},
                                   {"a!", false},
                                   {"", false}});
}

TEST(PreferencesRules, Icon) {
    const std::string prefix = "data:image/png;base64,";
    expect_rule(check_icon, {{prefix, false},
                             {prefix + "A", true},
                             {prefix + "AB+/=", true},
                             {prefix + "AB C", false},
                             {"data:image/jpeg;base64,AAAA", false},
                             {prefix + std::string(49152 - prefix.size(), 'A'), true},
                             {prefix + std::string(49153 - prefix.size(), 'A'), false}});
}

TEST(PreferencesRules, PrivateAiAddress) {
    expect_rule(check_private_ai_url, {{"https://gw.example.com", true},
                                       {"https://gw.example.com:8443/v1", true},
                                       {"HTTPS://gw.example.com", true},
                                       {"http://gw.example.com", false},
                                       {"https://user@gw.example.com", false},
                                       {"https://:pw@gw.example.com", false},
                                       {"https://", false},
                                       {"gw.example.com", false},
                                       {"https://" + std::string(248, 'a'), true},
                                       {"https://" + std::string(249, 'a'), false}});
}

TEST(PreferencesRules, SyncedPathIsAbsolute) {
    expect_rule(check_synced_path, {{"/home/u/.kube", true},
                                    {"relative/path", false},
                                    {"C:\\Users", false},
                                    {"", false},
                                    {"/" + std::string(1023, 'a'), true},
                                    {"/" + std::string(1024, 'a'), false}});
}

TEST(PreferencesRules, AiModel) {
    const AiModel valid{"m-1", AiProvider::openai, "GPT", "gpt-4o", std::nullopt};
    struct Case {
        const char* name;
        std::function<void(AiModel&)> change;
        bool valid;
    };
    const Case cases[] = {
        {"valid", [](AiModel&) {}, true},
        {"claude-code id", [](AiModel& m) { m.id = "claude-code"; }, false},
        {"id with underscore", [](AiModel& m) { m.id = "a_b"; }, false},
        {"id of 41 bytes", [](AiModel& m) { m.id = std::string(41, 'a'); }, false},
        {"blank name", [](AiModel& m) { m.name = "  "; }, false},
        {"name of 40 characters", [](AiModel& m) { m.name = std::string(40, 'x'); }, true},
        {"name of 41 characters", [](AiModel& m) { m.name = std::string(41, 'x'); }, false},
        {"name with a control", [](AiModel& m) { m.name = "a\x7f"; }, false},
        {"model with space", [](AiModel& m) { m.model = "gpt 4"; }, false},
        {"model with all marks", [](AiModel& m) { m.model = "org/m:1@v_2.0-x"; }, true},
        {"openai with base url", [](AiModel& m) { m.base_url = "https://x"; }, false},
        {"compatible without base url",
         [](AiModel& m) { m.provider = AiProvider::openai_compatible; }, false},
        {"compatible with base url",
         [](AiModel& m) {
             m.provider = AiProvider::openai_compatible;
             m.base_url = "https://ai.local/v1";
         },
         true},
        {"compatible with query",
         [](AiModel& m) {
             m.provider = AiProvider::openai_compatible;
             m.base_url = "https://ai.local/v1?x";
         },
         false},
        {"compatible with scheme only",
         [](AiModel& m) {
             m.provider = AiProvider::openai_compatible;
             m.base_url = "https://";
         },
         false},
    };
    for (const auto& c : cases) {
        AiModel model = valid;
        c.change(model);
        EXPECT_EQ(check_ai_model(model).ok(), c.valid) << c.name;
    }
    auto error = check_ai_model({"claude-code", AiProvider::openai, "Mine", "m", std::nullopt});
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().message(), "This AI model entry is not valid.");
    EXPECT_EQ(error.error().detail(), "Mine");
}

TEST(PreferencesRules, CustomEnvironmentAtLoad) {
    std::vector<std::string> seen;
    EXPECT_FALSE(check_custom_environment(seen, {"Dev", "#12345", Protection::test}));
    // The first entry of a name decides, even when it was dropped.
    EXPECT_FALSE(check_custom_environment(seen, {"dev", "#123456", Protection::test}));
    EXPECT_FALSE(check_custom_environment(seen, {"PROD", "#123456", Protection::prod}));
    EXPECT_TRUE(check_custom_environment(seen, {"Staging", "#123456", Protection::prod}));
    EXPECT_FALSE(check_custom_environment(seen, {"staging", "#123456", Protection::prod}));
}

TEST(PreferencesRules, FindCustomEnvironmentIgnoresAsciiCaseOnly) {
    std::vector<CustomEnvironment> list{{"Staging", "#000000", Protection::prod},
                                        {"Équipe", "#000000", Protection::test}};
    EXPECT_EQ(find_custom_environment(list, "STAGING"), &list[0]);
    EXPECT_EQ(find_custom_environment(list, "Équipe"), &list[1]);
    EXPECT_EQ(find_custom_environment(list, "éQUIPE"), nullptr);
    EXPECT_EQ(find_custom_environment(list, "Stagin"), nullptr);
}

TEST(ProxyAddressRule, AcceptsAndRefuses) {
    expect_rule(check_proxy_address, {{"http://proxy.local:3128", true},
                                      {"https://10.0.0.1:8443", true},
                                      {"http://proxy.local:3128/", true},
                                      {"https://10.0.0.1:8443//", true},
                                      {"http://[::1]:3128", true},
                                      {"http://:", true},
                                      {"http://proxy.local:3128/path", false},
                                      {"HTTP://proxy.local:3128", false},
                                      {"socks5://proxy.local:1080", false},
                                      {"http://proxy local:3128", false},
                                      {"http://proxy_local:3128", false},
                                      {"http://prøxy:3128", false},
                                      {"http://user:pw@proxy.local:3128", false},
                                      {"http://", false},
                                      {"http:///", false},
                                      {"", false},
                                      {"http://" + std::string(249, 'a'), true},
                                      {"http://" + std::string(250, 'a'), false}});
}

} // namespace
} // namespace velor::preferences
