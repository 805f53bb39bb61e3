#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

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
    const passwd* entry = ::getpwuid(::getuid());
    if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') {
        // A user without a home anywhere: a clear error, not a relative folder.
        ASSERT_FALSE(folders.ok());
        EXPECT_EQ(folders.error().code(), ErrorCode::io);
        return;
    }
    ASSERT_TRUE(folders.ok());
    EXPECT_EQ(folders->config_home, fs::path(entry->pw_dir) / ".config");
    EXPECT_EQ(folders->data_home, fs::path(entry->pw_dir) / ".local" / "share");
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
