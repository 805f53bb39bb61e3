// preferences.json: reading with its fallbacks and repair, and saving with its validation,
// the protection rule, the side effects and the write through a temporary file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_settings.hpp"
#include "preferences.hpp"

namespace velor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using preferences::AiModel;
using preferences::AiProvider;
using preferences::CustomEnvironment;
using preferences::Hotbar;
using preferences::OptionalText;
using preferences::Protection;

class PreferencesFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velor-prefs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        store_ = std::make_unique<PreferencesStore>(root_ / "Velor" / "preferences.json");
    }
    void TearDown() override { fs::remove_all(root_); }

    const fs::path& file() const { return store_->file(); }

    void write_file(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string file_text() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    Preferences load_json(const json& value) {
        write_file(value.dump());
        auto read = inspect_preferences_file(file());
        EXPECT_FALSE(read.warning) << read.error;
        return read.record;
    }

    fs::path root_;
    std::unique_ptr<PreferencesStore> store_;
};

TEST_F(PreferencesFile, MissingFileGivesDefaultsSilently) {
    auto read = inspect_preferences_file(file());
    EXPECT_EQ(read.record, Preferences{});
    EXPECT_FALSE(read.warning);
    auto loaded = load_preferences(*store_);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, Preferences{});
    EXPECT_FALSE(fs::exists(file().parent_path()));
}

TEST_F(PreferencesFile, DamagedFileGivesDefaultsWithTheWarning) {
    for (const std::string text : {"", "\xEF\xBB\xBF{}", "{\"theme\":\"light\"} x", "null",
                                   "{\"theme\":\"light\",\"theme\":\"system\"}", "{\"theme\":"}) {
        write_file(text);
        auto read = inspect_preferences_file(file());
        EXPECT_EQ(read.record, Preferences{}) << text;
        EXPECT_EQ(read.warning, preferences_damaged_warning) << text;
        EXPECT_FALSE(read.error.empty());
    }
}

TEST_F(PreferencesFile, FolderInPlaceOfTheFileIsUnreadable) {
    fs::create_directories(file());
    auto read = inspect_preferences_file(file());
    EXPECT_EQ(read.record, Preferences{});
    EXPECT_EQ(read.warning, preferences_unreadable_warning);
    EXPECT_FALSE(read.error.empty());
}

TEST_F(PreferencesFile, DroppedListElementsAreReported) {
    write_file(
        R"({"environments":[{"name":"Dev","color":"#000000","protection":"test"},{"name":5}]})");
    auto read = inspect_preferences_file(file());
    EXPECT_FALSE(read.warning);
    ASSERT_EQ(read.record.environments.size(), 1u);
    ASSERT_EQ(read.dropped.size(), 1u);
    EXPECT_EQ(read.dropped[0].list, "environments");
}

TEST_F(PreferencesFile, LoadRepairsSizesAndTexts) {
    auto record = load_json({{"editor", {{"fontSize", 200}, {"tabSize", 0}, {"fontFamily", "a_b"}}},
                             {"terminal", {{"fontSize", "x"}, {"fontFamily", "Mono"}}},
                             {"tables", {{"rowHeight", 100}}},
                             {"app", {{"timezone", "not a zone"}}},
                             {"proxy", {{"httpProxy", "http://user:pw@proxy:3128"}}},
                             {"news", {{"intervalMinutes", 0}}}});
    EXPECT_EQ(record.editor.font_size, 24);
    EXPECT_EQ(record.terminal.font_size, 9); // a wrong value reads as 0 and meets the lower bound
    EXPECT_EQ(record.editor.tab_size, 1);
    EXPECT_EQ(record.tables.row_height, 64);
    EXPECT_FALSE(record.editor.font_family);
    EXPECT_EQ(record.terminal.font_family, "Mono");
    EXPECT_FALSE(record.app.timezone);
    EXPECT_FALSE(record.proxy.http_proxy);
    EXPECT_EQ(record.news.interval_minutes, 0u); // news are not repaired
}

TEST_F(PreferencesFile, LoadRepairsEnvironments) {
    auto env = [](const char* name, const char* color) {
        return json{{"name", name}, {"color", color}, {"protection", "test"}};
    };
    auto record =
        load_json({{"environments",
                    {env("Staging", "#000000"), env("staging", "#000000"), env("PROD", "#000000"),
                     env("Dev", "#00000"), env("dev", "#000000"), env("QA", "#abcdef")}}});
    ASSERT_EQ(record.environments.size(), 2u);
    EXPECT_EQ(record.environments[0].name, "Staging");
    EXPECT_EQ(record.environments[1].name, "QA");
}

TEST_F(PreferencesFile, LoadRepairsTheRail) {
    json hotbars = json::array();
    for (int i = 0; i < 25; ++i)
        hotbars.push_back({{"name", i == 2 ? "" : "H" + std::to_string(i)},
                           {"items", {"c1", "a b", nullptr, "c!", "c2"}}});
    json icons = json::object();
    for (int i = 0; i < 501; ++i)
        icons[fmt::format("c{:03}", i)] = "data:image/png;base64,AAAA";
    icons["bad id"] = "data:image/png;base64,AAAA";
    auto record = load_json({{"rail",
                              {{"hotbars", hotbars},
                               {"icons", icons},
                               {"groupOrder", {"ok", "a/b"}},
                               {"selectedGroup", "a/b"},
                               {"favorites", {"c1", "c 2"}},
                               {"groupColors", {{"ok", "#000000"}, {"bad", "red"}}}}}});
    const auto& rail = record.rail;
    ASSERT_EQ(rail.hotbars.size(), 20u);
    EXPECT_EQ(rail.hotbars[2].name, "Hotbar 3");
    EXPECT_EQ(rail.hotbars[0].items,
              (std::vector<OptionalText>{"c1", std::nullopt, std::nullopt, std::nullopt, "c2"}));
    EXPECT_EQ(rail.icons.size(), 500u);
    EXPECT_FALSE(rail.icons.contains("c500")); // the greatest key went
    EXPECT_TRUE(rail.icons.contains("c499"));
    EXPECT_EQ(rail.group_order, std::vector<std::string>{"ok"});
    EXPECT_FALSE(rail.selected_group);
    EXPECT_EQ(rail.favorites, std::vector<std::string>{"c1"});
    EXPECT_EQ(rail.group_colors.size(), 1u);
}

TEST_F(PreferencesFile, LoadRepairsModelsAndTheirDefault) {
    json model = {{"id", "m1"}, {"provider", "openai"}, {"name", "M"}, {"model", "gpt"}};
    json claude = model;
    claude["id"] = "claude-code";
    auto record = load_json(
        {{"externalTools", {{"models", {claude, model}}, {"defaultModel", "m1"}}},
         {"kubernetes",
          {{"synced",
            {{{"path", "rel"}, {"folder", true}}, {{"path", "/abs"}, {"folder", false}}}}}}});
    ASSERT_EQ(record.external_tools.models.size(), 1u);
    EXPECT_EQ(record.external_tools.models[0].id, "m1");
    EXPECT_EQ(record.external_tools.default_model, "m1");
    ASSERT_EQ(record.kubernetes.synced.size(), 1u);
    EXPECT_EQ(record.kubernetes.synced[0].path, "/abs");

    record = load_json({{"externalTools", {{"defaultModel", "claude-code"}}}});
    EXPECT_EQ(record.external_tools.default_model, "claude-code");
    record = load_json({{"externalTools", {{"defaultModel", "gone"}}}});
    EXPECT_FALSE(record.external_tools.default_model);
}

TEST_F(PreferencesFile, FirstSaveCreatesFolderAndFile) {
    Preferences record;
    record.theme = preferences::Theme::light;
    auto saved = save_preferences(*store_, record);
    ASSERT_TRUE(saved.ok()) << saved.error().serialize_compact();
    EXPECT_EQ(*saved, record);
    EXPECT_EQ(file_text(), preferences::write_preferences_file_text(record));
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
    EXPECT_EQ(*load_preferences(*store_), record);
}

// One broken rule, the message, detail and hint of the refusal.
struct RefusalCase {
    const char* name;
    std::function<void(Preferences&)> change;
    std::string message;
    std::optional<std::string> detail;
    std::optional<std::string> hint;
};

class PreferencesRefusal : public PreferencesFile,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PreferencesRefusal, RefusesAndLeavesTheFile) {
    const auto& c = GetParam();
    write_file("{\"theme\": \"light\"}");
    Preferences record;
    c.change(record);
    bool applied = false;
    SaveEffects effects;
    effects.apply = [&](const Preferences&, const Preferences&) {
        applied = true;
        return ok_status();
    };
    auto saved = save_preferences(*store_, record, effects);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().code(), ErrorCode::invalid_input);
    EXPECT_EQ(saved.error().message(), c.message);
    EXPECT_EQ(saved.error().detail(), c.detail);
    EXPECT_EQ(saved.error().hint(), c.hint);
    EXPECT_FALSE(applied);
    EXPECT_EQ(file_text(), "{\"theme\": \"light\"}");
}

CustomEnvironment env(std::string name, std::string color = "#000000",
                      Protection protection = Protection::test) {
    return {std::move(name), std::move(color), protection};
}

AiModel model(std::string id) {
    return {std::move(id), AiProvider::openai, "Model", "gpt", std::nullopt};
}

preferences::NewsSource source(std::string id) {
    return {std::move(id), "Blog", "https://blog.example.com/feed", true, {}};
}

const RefusalCase refusal_cases[] = {
    {"TooManyEnvironments",
     [](auto& r) { r.environments.assign(21, env("x")); },
     "At most 20 environments.",
     {},
     {}},
    {"EnvironmentName", [](auto& r) { r.environments = {env("a/b")}; },
     "This is not a valid group name.", "a/b",
     "Use letters, digits, space, '-', '_' or '.' (max 32 characters)."},
    {"BuiltinEnvironment",
     [](auto& r) { r.environments = {env("PROD")}; },
     "This environment exists already.",
     "PROD",
     {}},
    {"SameEnvironmentName",
     [](auto& r) {
         r.environments = {env("Staging"), env("staging")};
     },
     "Two environments have the same name.",
     "staging",
     {}},
    {"EnvironmentColour",
     [](auto& r) { r.environments = {env("Dev", "#12345")}; },
     "The colour must look like #1a2b3c.",
     "#12345",
     {}},
    {"TooManyModels",
     [](auto& r) { r.external_tools.models.assign(21, model("m")); },
     "At most 20 AI models.",
     {},
     {}},
    {"ClaudeCodeModel", [](auto& r) { r.external_tools.models = {model("claude-code")}; },
     "This AI model entry is not valid.", "Model",
     "Name up to 40 characters, a model id, and for OpenAI-compatible endpoints an https:// "
     "address without credentials."},
    {"SameModelId",
     [](auto& r) {
         r.external_tools.models = {model("a"), model("a")};
     },
     "Two AI models have the same id.",
     {},
     {}},
    {"EditorFontSize", [](auto& r) { r.editor.font_size = 8; }, "Font sizes are 9 to 24.", {}, {}},
    {"TerminalFontSize",
     [](auto& r) { r.terminal.font_size = 25; },
     "Font sizes are 9 to 24.",
     {},
     {}},
    {"TabSize", [](auto& r) { r.editor.tab_size = 9; }, "The tab size is 1 to 8.", {}, {}},
    {"RowHeight", [](auto& r) { r.tables.row_height = 27; }, "The row height is 28 to 64.", {}, {}},
    {"FontName",
     [](auto& r) { r.terminal.font_family = "a_b"; },
     "A font name has letters, digits, space and '-' only.",
     "a_b",
     {}},
    {"Timezone",
     [](auto& r) { r.app.timezone = "Mars Time"; },
     "This is not a time zone name.",
     "Mars Time",
     {}},
    {"ProxyNotEchoed",
     [](auto& r) { r.proxy.http_proxy = "http://user:secret@proxy:3128"; },
     std::string(proxy_address_message),
     {},
     std::string(proxy_address_hint)},
    {"EmptyProxy",
     [](auto& r) { r.proxy.http_proxy = ""; },
     std::string(proxy_address_message),
     {},
     std::string(proxy_address_hint)},
    {"TooManySynced",
     [](auto& r) {
         r.kubernetes.synced.assign(51, {"/a", true});
     },
     "At most 50 synced items.",
     {},
     {}},
    {"RelativeSynced",
     [](auto& r) {
         r.kubernetes.synced = {{"kube/config", false}};
     },
     "Synced items are full paths.",
     "kube/config",
     {}},
    {"NewsInterval",
     [](auto& r) { r.news.interval_minutes = 0; },
     "News are checked every 1, 6 or 24 hours.",
     {},
     {}},
    {"TooManyDisabled",
     [](auto& r) { r.news.disabled.assign(201, "x"); },
     "At most 50 news sources.",
     {},
     {}},
    {"TooManySources",
     [](auto& r) { r.news.custom.assign(51, source("x")); },
     "At most 50 news sources.",
     {},
     {}},
    {"SameSourceId",
     [](auto& r) {
         r.news.custom = {source("a"), source("a")};
     },
     "A news source id is not valid.",
     {},
     {}},
    {"SourceName",
     [](auto& r) {
         r.news.custom = {source("a")};
         r.news.custom[0].name = std::string(61, 'n');
     },
     "News source names have 1 to 60 characters.",
     {},
     {}},
    {"SourceUserName",
     [](auto& r) {
         r.news.custom = {source("a")};
         r.news.custom[0].url = "https://me@blog.example.com/feed";
     },
     "A news source address must start with https:// (no user name).",
     "https://[REDACTED]@blog.example.com/feed", // details are redacted
     {}},
    {"SourceHttp",
     [](auto& r) {
         r.news.custom = {source("a")};
         r.news.custom[0].url = "http://blog.example.com/feed";
     },
     "A news source address must start with https:// (no user name).",
     "http://blog.example.com/feed",
     {}},
    {"SourceComponents",
     [](auto& r) {
         r.news.custom = {source("a")};
         r.news.custom[0].components.assign(11, "ingress-nginx");
     },
     "Components are words like ingress-nginx (at most 10).",
     {},
     {}},
    {"DisabledId",
     [](auto& r) { r.news.disabled = {"a b"}; },
     "A news source id is not valid.",
     {},
     {}},
    {"PrivateAiHttp",
     [](auto& r) { r.private_ai.proxy_url = "http://gw.example.com"; },
     "The proxy address must be an https:// URL.",
     "http://gw.example.com",
     {}},
    {"PrivateAiUser",
     [](auto& r) { r.private_ai.proxy_url = "https://u:p@gw.example.com"; },
     "The proxy address must be an https:// URL.",
     "https://[REDACTED]@gw.example.com",
     {}},
    {"TooManyGroups",
     [](auto& r) { r.rail.group_order.assign(201, "g"); },
     "Too many groups.",
     {},
     {}},
    {"SelectedGroup", [](auto& r) { r.rail.selected_group = ""; },
     "This is not a valid group name.", "",
     "Use letters, digits, space, '-', '_' or '.' (max 32 characters)."},
    {"TooManyHotbars",
     [](auto& r) {
         r.rail.hotbars.assign(21, Hotbar{"H", {}});
     },
     "At most 20 hotbars.",
     {},
     {}},
    {"TooManySlots",
     [](auto& r) {
         r.rail.hotbars = {Hotbar{"H", std::vector<OptionalText>(101)}};
     },
     "At most 100 slots in a hotbar.",
     {},
     {}},
    {"TooManyFavourites",
     [](auto& r) { r.rail.favorites.assign(501, "c"); },
     "Too many favourites.",
     {},
     {}},
    {"GroupColour",
     [](auto& r) {
         r.rail.group_colors = {{"g", "red"}};
     },
     "The colour must look like #1a2b3c.",
     "red",
     {}},
    {"TooManyIcons",
     [](auto& r) {
         for (int i = 0; i < 501; ++i)
             r.rail.icons["c" + std::to_string(i)] = "data:image/png;base64,AA";
     },
     "Too many icons.",
     {},
     {}},
    {"IconPrefixOnly",
     [](auto& r) {
         r.rail.icons = {{"c1", "data:image/png;base64,"}};
     },
     "The icon must be a small PNG image.",
     {},
     "At most 48 KB."},
    {"SlotId",
     [](auto& r) {
         r.rail.hotbars = {Hotbar{"H", {std::nullopt, "a b"}}};
     },
     "This is not a cluster id.",
     "a b",
     {}},
    {"FavouriteId",
     [](auto& r) { r.rail.favorites = {"c!"}; },
     "This is not a cluster id.",
     "c!",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PreferencesRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesFile, AcceptsTheEdgesOfTheRules) {
    Preferences record;
    record.private_ai.proxy_url = "   "; // blank means the built-in gateway address
    record.news.custom = {source("a")};
    record.news.custom[0].url = "https://blog.example.com/@me/feed"; // '@' in the path
    record.news.disabled.assign(200, "x");
    record.rail.group_order = {std::string(32, 'g'), "   "};
    record.rail.hotbars = {Hotbar{"H", std::vector<OptionalText>(100)}};
    record.environments = {env("Dev"), env("QA", "#ABCDEF", Protection::prod)};
    record.external_tools.default_model = "names-no-model"; // stored; the next load clears it
    auto saved = save_preferences(*store_, record);
    ASSERT_TRUE(saved.ok()) << saved.error().serialize_compact();
    EXPECT_EQ(*saved, record);
}

TEST_F(PreferencesFile, ProtectionOfAStoredEnvironmentCannotChange) {
    Preferences record;
    record.environments = {env("Staging", "#000000", Protection::prod)};
    ASSERT_TRUE(save_preferences(*store_, record).ok());
    std::string stored = file_text();

    // The same name in another case with the other protection, or a change in place.
    for (const char* name : {"Staging", "STAGING"}) {
        Preferences changed;
        changed.environments = {env(name, "#111111", Protection::test)};
        auto saved = save_preferences(*store_, changed);
        ASSERT_FALSE(saved.ok()) << name;
        EXPECT_EQ(saved.error().message(), "An environment's protection cannot be changed.");
        EXPECT_EQ(saved.error().detail(), name);
        EXPECT_EQ(saved.error().hint(),
                  "Create a new environment with the other protection instead.");
        EXPECT_EQ(file_text(), stored);
    }

    // A new name with the other protection passes at once; the old name takes two saves.
    Preferences added = record;
    added.environments.push_back(env("Dev", "#000000", Protection::test));
    EXPECT_TRUE(save_preferences(*store_, added).ok());
    EXPECT_TRUE(save_preferences(*store_, Preferences{}).ok());
    Preferences readded;
    readded.environments = {env("staging", "#000000", Protection::test)};
    EXPECT_TRUE(save_preferences(*store_, readded).ok());
}

TEST_F(PreferencesFile, EffectsRunAfterEveryCheckAndFailureKeepsTheFile) {
    write_file("{}");
    Preferences record;
    record.app.start_on_login = true;
    int applied = 0;
    SaveEffects effects;
    effects.apply = [&](const Preferences& current, const Preferences& next) {
        ++applied;
        EXPECT_FALSE(current.app.start_on_login);
        EXPECT_TRUE(next.app.start_on_login);
        return Status(AppError::make(ErrorCode::internal, "switch failed"));
    };
    auto saved = save_preferences(*store_, record, effects);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "switch failed");
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(file_text(), "{}");
}

TEST_F(PreferencesFile, FailedWriteKeepsTheFileAndUndoesTheEffects) {
    write_file("{}");
    // A folder where the temporary file goes makes the write fail.
    fs::create_directories(file().string() + ".tmp/blocker");
    bool undone = false;
    SaveEffects effects;
    effects.apply = [](const Preferences&, const Preferences&) { return ok_status(); };
    effects.undo = [&](const Preferences&, const Preferences&) { undone = true; };
    auto saved = save_preferences(*store_, Preferences{}, effects);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().code(), ErrorCode::io);
    EXPECT_EQ(saved.error().message(), "A file could not be read or written.");
    EXPECT_TRUE(undone);
    EXPECT_EQ(file_text(), "{}");
}

} // namespace
} // namespace velor
