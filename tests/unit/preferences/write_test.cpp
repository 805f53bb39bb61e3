// The JSON forms of the record: the file's pretty layout and key order, the compact form, and
// that writing and reading give the same record back.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "preferences/read.hpp"
#include "preferences/write.hpp"

namespace velor::preferences {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELOR_FIXTURES_DIR) + "/preferences/" + name, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

Preferences full_record() {
    Preferences r;
    r.theme = Theme::system;
    r.rail.grouped = false;
    r.rail.selected_group = "Team A";
    r.rail.group_order = {"Team A", "B"};
    r.rail.view = RailView::group;
    r.rail.hotbars = {{"Main", {"c1", std::nullopt, "c2"}}};
    r.rail.active_hotbar = 3;
    r.rail.favorites = {"c1"};
    r.rail.group_colors = {{"b", "#00ff00"}, {"a", "#ff0000"}};
    r.rail.icons = {{"c1", "data:image/png;base64,AAAA"}};
    r.terminal.default_profile = WslProfile{"Ubuntu"};
    r.terminal.copy_on_select = true;
    r.terminal.theme = TerminalTheme::light;
    r.terminal.font_family = "Fira Code";
    r.environments = {{"Staging", "#123456", Protection::prod}};
    r.app.start_on_login = true;
    r.app.timezone = "Europe/Berlin";
    r.proxy.http_proxy = "http://proxy.local:3128";
    r.kubernetes.synced = {{"/home/u/kube", true}};
    r.editor.font_family = "Mono";
    r.external_tools.ask_velor = true;
    r.external_tools.models = {
        {"m1", AiProvider::openai_compatible, "Local \"q\"", "llama3", "https://ai.local/v1"}};
    r.external_tools.default_model = "m1";
    r.private_ai.proxy_url = "https://gw.example.com";
    r.private_ai.auth_mode = PrivateAiAuthMode::api_key;
    r.news.custom = {{"blog", "Blog", "https://blog.example.com/feed", true, {"ingress-nginx"}}};
    r.news.disabled = {"k8s-blog"};
    r.news.interval_minutes = 1440;
    r.migrated = true;
    return r;
}

TEST(PreferencesWrite, DefaultRecordHasTheFileLayout) {
    EXPECT_EQ(write_preferences_file_text(Preferences{}), fixture("default.json"));
}

TEST(PreferencesWrite, CompactFormHasNoWhiteSpace) {
    std::string text = write_preferences_json(Preferences{});
    EXPECT_TRUE(
        text.starts_with(R"({"theme":"dark","rail":{"grouped":true,"selectedGroup":null,)"));
    EXPECT_TRUE(text.ends_with(R"("intervalMinutes":60},"migrated":false})"));
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
}

TEST(PreferencesWrite, EveryFieldSurvivesBothForms) {
    Preferences record = full_record();
    for (const auto& text : {write_preferences_file_text(record), write_preferences_json(record)}) {
        auto back = read_preferences_text(text);
        ASSERT_TRUE(back.ok()) << back.reason();
        EXPECT_EQ(*back, record) << text;
    }
}

TEST(PreferencesWrite, MapsInKeyOrderAndProfileKindFirst) {
    std::string text = write_preferences_json(full_record());
    EXPECT_NE(text.find(R"("groupColors":{"a":"#ff0000","b":"#00ff00"})"), std::string::npos);
    EXPECT_NE(text.find(R"("defaultProfile":{"kind":"wsl","distro":"Ubuntu"})"), std::string::npos);
    EXPECT_NE(text.find(R"("items":["c1",null,"c2"])"), std::string::npos);
    EXPECT_NE(text.find(R"("baseUrl":"https://ai.local/v1")"), std::string::npos);
}

TEST(PreferencesWrite, NewsSourceObject) {
    std::string out = "[";
    write_news_source({"id", "Name", "https://x", false, {"a", "b"}}, out);
    EXPECT_EQ(
        out,
        R"([{"id":"id","name":"Name","url":"https://x","general":false,"components":["a","b"]})");
}

TEST(PreferencesWrite, ProfileWithoutDistroLosesTheMember) {
    auto record =
        read_preferences_text(R"({"terminal":{"defaultProfile":{"kind":"cmd","distro":"x"}}})");
    ASSERT_TRUE(record.ok());
    EXPECT_NE(write_preferences_json(*record).find(R"("defaultProfile":{"kind":"cmd"},)"),
              std::string::npos);
}

} // namespace
} // namespace velor::preferences
