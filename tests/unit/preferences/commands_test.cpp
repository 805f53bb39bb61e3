// preferences_get, preferences_set and preferences_reset through the dispatcher: the whole
// record replaced, the signed-in gate, start on login switched only for a save that passes,
// and the app-wide proxy following the saved record.
#include "signed_in.hpp"

#include "app_settings.hpp"
#include "net/shared_client.hpp"
#include "platform/autostart.hpp"
#include "preferences.hpp"

namespace velor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PreferencesCommands : public SignedInCommands {
protected:
    void SetUp() override {
        SignedInCommands::SetUp();
        net::set_current_proxy(std::nullopt);
    }
    void TearDown() override {
        net::set_current_proxy(std::nullopt);
        SignedInCommands::TearDown();
    }

    fs::path prefs_file() const { return velor_folder() / "preferences.json"; }
    fs::path autostart_entry() const {
        return harness_->folders().roaming / "autostart" / "velor.desktop";
    }
    json set(json record) { return value("preferences_set", {{"preferences", std::move(record)}}); }
    json refused_set(json record) {
        return failure("preferences_set", {{"preferences", std::move(record)}});
    }
    // Stores a record with start on login on, entry included.
    void store_start_on_login() {
        set({{"app", {{"startOnLogin", true}}}});
        ASSERT_TRUE(fs::exists(autostart_entry()));
    }
};

TEST_F(PreferencesCommands, GetWithoutAFileGivesTheDefaultsAndWritesNothing) {
    EXPECT_EQ(value_text("preferences_get"), preferences::write_preferences_json(Preferences{}));
    EXPECT_FALSE(fs::exists(prefs_file()));
}

TEST_F(PreferencesCommands, SetReplacesTheWholeRecord) {
    set({{"news", {{"intervalMinutes", 360}}}, {"tables", {{"rowHeight", 30}}}});
    json saved = set({{"theme", "light"}});
    EXPECT_EQ(saved["theme"], "light");
    EXPECT_EQ(saved["news"]["intervalMinutes"], 60);
    EXPECT_EQ(saved["tables"]["rowHeight"], 46);
    EXPECT_EQ(value("preferences_get"), saved);
    Preferences expected;
    expected.theme = preferences::Theme::light;
    EXPECT_EQ(read_text(prefs_file()), preferences::write_preferences_file_text(expected));
}

TEST_F(PreferencesCommands, SectionOfTheWrongTypeTakesItsDefaults) {
    json saved = set({{"editor", 5}, {"theme", "system"}});
    EXPECT_EQ(saved["editor"]["tabSize"], 2);
    EXPECT_EQ(saved["theme"], "system");
}

TEST_F(PreferencesCommands, UnreadableListElementIsLeftOutOfTheSave) {
    json saved = set({{"environments",
                       {{{"name", "Dev"}, {"color", "#00ff00"}, {"protection", "test"}},
                        {{"name", "Pre"}, {"color", "#00ff00"}, {"protection", "preprod"}}}}});
    ASSERT_EQ(saved["environments"].size(), 1u);
    EXPECT_EQ(saved["environments"][0]["name"], "Dev");
}

TEST_F(PreferencesCommands, ArgumentThatIsNoRecordIsRejected) {
    CallResult result = call("preferences_set", {{"preferences", "dark"}});
    EXPECT_EQ(result.kind, CallResult::Kind::rejected);
    EXPECT_EQ(result.text,
              commands::invalid_args_text("preferences_set", "preferences",
                                          "invalid type: string \"dark\", expected struct "
                                          "Preferences"));
}

TEST_F(PreferencesCommands, ChangesNeedASignedInUserButReadingDoesNot) {
    sign_out();
    for (const auto& [name, args] :
         {std::pair{"preferences_set", json{{"preferences", json::object()}}},
          std::pair{"preferences_reset", json::object()}}) {
        json error = failure(name, args);
        EXPECT_EQ(error["code"], "unauthorized") << name;
        EXPECT_EQ(error["message"], "Sign in to Velor first.");
    }
    EXPECT_FALSE(fs::exists(prefs_file()));
    value("preferences_get");
    sign_in();
}

TEST_F(PreferencesCommands, StartOnLoginFollowsTheSavedValue) {
    store_start_on_login();
    std::string entry = read_text(autostart_entry());
    auto executable = platform::running_executable();
    ASSERT_TRUE(executable.ok());
    EXPECT_NE(entry.find("Exec=\"" + executable->string() + "\"\n"), std::string::npos) << entry;

    // Unchanged: the entry is not touched (here: not written again after it was removed).
    fs::remove(autostart_entry());
    set({{"app", {{"startOnLogin", true}}}, {"theme", "light"}});
    EXPECT_FALSE(fs::exists(autostart_entry()));

    set({{"app", {{"startOnLogin", false}}}});
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_FALSE(value("preferences_get")["app"]["startOnLogin"]);
}

TEST_F(PreferencesCommands, RefusedSaveLeavesTheFileAndStartOnLogin) {
    set({{"theme", "light"}, {"proxy", {{"httpProxy", "http://proxy.local:3128"}}}});
    std::string stored = read_text(prefs_file());

    json error = refused_set({{"app", {{"startOnLogin", true}}},
                              {"proxy", {{"httpProxy", "http://user:pw@proxy.local:3128"}}}});
    EXPECT_EQ(error["code"], "invalid_input");
    EXPECT_EQ(error["message"], std::string(proxy_address_message));
    EXPECT_EQ(error["detail"], nullptr);
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_EQ(read_text(prefs_file()), stored);
    EXPECT_EQ(net::current_proxy(), "http://proxy.local:3128");
}

TEST_F(PreferencesCommands, FailedSwitchRefusesTheSave) {
    write_text(harness_->folders().roaming / "autostart", "a file where the folder goes");
    json error = refused_set({{"app", {{"startOnLogin", true}}}, {"theme", "light"}});
    EXPECT_EQ(error["code"], "internal");
    EXPECT_EQ(error["message"], std::string(start_on_login_message));
    EXPECT_NE(error["detail"], nullptr);
    EXPECT_FALSE(fs::exists(prefs_file()));
}

TEST_F(PreferencesCommands, FailedRemovalIsReportedButAMissingEntryIsNot) {
    store_start_on_login();
    std::string stored = read_text(prefs_file());
    fs::remove(autostart_entry());
    fs::create_directories(autostart_entry() / "keeps-it-from-going");
    json error = refused_set({{"app", {{"startOnLogin", false}}}});
    EXPECT_EQ(error["message"], std::string(start_on_login_message));
    EXPECT_EQ(read_text(prefs_file()), stored);

    fs::remove_all(autostart_entry());
    json saved = set({{"app", {{"startOnLogin", false}}}});
    EXPECT_FALSE(saved["app"]["startOnLogin"]);
}

TEST_F(PreferencesCommands, ProxyFollowsTheSavedRecord) {
    set({{"proxy", {{"httpProxy", "http://proxy.local:3128"}}}});
    EXPECT_EQ(net::current_proxy(), "http://proxy.local:3128");
    set({{"theme", "light"}});
    EXPECT_EQ(net::current_proxy(), std::nullopt);
}

TEST_F(PreferencesCommands, ResetSavesTheDefaultsAndSwitchesOffStartOnLogin) {
    store_start_on_login();
    set({{"app", {{"startOnLogin", true}}}, {"proxy", {{"httpProxy", "http://proxy.local:3128"}}}});
    EXPECT_EQ(net::current_proxy(), "http://proxy.local:3128");
    EXPECT_EQ(value_text("preferences_reset"), preferences::write_preferences_json(Preferences{}));
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_EQ(net::current_proxy(), std::nullopt);
    EXPECT_EQ(read_text(prefs_file()), preferences::write_preferences_file_text(Preferences{}));
}

TEST_F(PreferencesCommands, ResetWithStartOnLoginOffLeavesTheEntryAlone) {
    // A broken autostart folder does not matter when nothing is switched.
    write_text(harness_->folders().roaming / "autostart", "not a folder");
    set({{"theme", "light"}});
    EXPECT_EQ(value("preferences_reset")["theme"], "dark");
}

TEST_F(PreferencesCommands, StartUpAppliesTheStoredProxy) {
    write_text(prefs_file(), R"({"proxy":{"httpProxy":"https://10.0.0.1:8443"}})");
    start_preferences(harness_->app().state<PreferencesStore>().operator*());
    EXPECT_EQ(net::current_proxy(), "https://10.0.0.1:8443");

    // A stored address that breaks the rule is dropped at load.
    write_text(prefs_file(), R"({"proxy":{"httpProxy":"socks5://10.0.0.1:1080"}})");
    start_preferences(*harness_->app().state<PreferencesStore>());
    EXPECT_EQ(net::current_proxy(), std::nullopt);
}

TEST_F(PreferencesCommands, DamagedFileReadsAsTheDefaults) {
    write_text(prefs_file(), "{\"theme\": \"light\",");
    EXPECT_EQ(value_text("preferences_get"), preferences::write_preferences_json(Preferences{}));
    EXPECT_EQ(read_text(prefs_file()), "{\"theme\": \"light\",");
}

} // namespace
} // namespace velor::test
