#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace velor::platform {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back afterwards.
class Environment : public ::testing::Test {
protected:
    void set(const char* name, std::optional<std::string> value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        set_base_folders_override(std::nullopt);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Environment, XdgVariablesPlaceTheFolders) {
    set("XDG_CONFIG_HOME", "/tmp/cfg");
    set("XDG_DATA_HOME", "/tmp/data");
    EXPECT_EQ(*roaming_folder(), fs::path("/tmp/cfg/Velor"));
    EXPECT_EQ(*local_folder(), fs::path("/tmp/data/Velor"));
    EXPECT_EQ(*log_folder(), fs::path("/tmp/data/io.velor.desktop/logs"));
    EXPECT_EQ(base_folders()->config_home, fs::path("/tmp/cfg"));
}

TEST_F(Environment, DefaultsUnderTheHomeFolder) {
    set("HOME", "/home/tester");
    set("XDG_CONFIG_HOME", std::nullopt);
    set("XDG_DATA_HOME", "");
    EXPECT_EQ(*roaming_folder(), fs::path("/home/tester/.config/Velor"));
    EXPECT_EQ(*local_folder(), fs::path("/home/tester/.local/share/Velor"));
    EXPECT_EQ(*log_folder(), fs::path("/home/tester/.local/share/io.velor.desktop/logs"));
    // A relative value is not a valid XDG folder and is ignored.
    set("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_EQ(*roaming_folder(), fs::path("/home/tester/.config/Velor"));
}

TEST_F(Environment, WithoutHomeThePasswordDatabaseAnswers) {
    set("HOME", std::nullopt);
    set("XDG_CONFIG_HOME", std::nullopt);
    set("XDG_DATA_HOME", std::nullopt);
    auto folders = base_folders();
    ASSERT_TRUE(folders.ok());
    EXPECT_TRUE(folders->config_home.is_absolute());
    EXPECT_EQ(folders->config_home.filename(), ".config");
}

TEST_F(Environment, AnOverrideWinsOverTheEnvironment) {
    set("XDG_CONFIG_HOME", "/tmp/cfg");
    set_base_folders_override(BaseFolders{"/scratch/config", "/scratch/data"});
    EXPECT_EQ(*roaming_folder(), fs::path("/scratch/config/Velor"));
    EXPECT_EQ(*log_folder(), fs::path("/scratch/data/io.velor.desktop/logs"));
    set_base_folders_override(std::nullopt);
    EXPECT_EQ(*roaming_folder(), fs::path("/tmp/cfg/Velor"));
}

} // namespace
} // namespace velor::platform
