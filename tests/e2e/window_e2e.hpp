// The window's walks: `velor` under Xvfb, with a session bus and an unlocked keyring of its
// own and its folders in a temporary place, running a walk script in its main page. A walk
// script is the settings object `walk`, the page helpers and the walk's own steps; the page
// answers with what the walk saw, and a picture of each step is kept under build/e2e/<walk>/.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace velor::test {

class WindowWalk : public ::testing::Test {
protected:
    using Json = nlohmann::json;

    void SetUp() override {
        for (const char* tool : {"xvfb-run", "dbus-run-session", "gnome-keyring-daemon"}) {
            std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(probe.c_str()), 0) << tool << " is missing: run scripts/setup";
        }
        std::filesystem::remove_all(root_);
        for (const auto& folder : {config_, data_, runtime_dir_, home_}) {
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        }
    }
    // The keyring daemon may still be removing its own sockets: the removal is tried again.
    void TearDown() override {
        std::error_code failed;
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::filesystem::remove_all(root_, failed);
            if (!failed)
                return;
        }
        ADD_FAILURE() << "cannot remove " << root_ << ": " << failed.message();
    }

    static std::string read_text(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Runs one walk in a fresh start of `velor` (the folders stay between runs of one test) and
    // returns what the page answered; `extra_env` is added to the program's environment.
    Json run_walk(const std::string& walk_name, const Json& settings,
                  const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
        const std::filesystem::path dir = VELOR_E2E_WALKS;
        const std::string script =
            "const walk = " + settings.dump() + ";\n" + read_text(dir / "page_helpers.js") +
            read_text(dir / "window_helpers.js") + read_text(dir / (walk_name + ".js"));
        const std::filesystem::path shots = artefacts_ / walk_name;
        std::filesystem::create_directories(shots);
        ProcessOptions options;
        options.env = {
            {"HOME", home_.string()},
            {"XDG_CONFIG_HOME", config_.string()},
            {"XDG_DATA_HOME", data_.string()},
            {"XDG_RUNTIME_DIR", runtime_dir_.string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            // The web engine's sandbox cannot start as root; these are for this test only.
            {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
            {"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"},
            {"VELOR_E2E_SCRIPT", script},
            {"VELOR_E2E_SHOTS", shots.string()},
            {"VELOR_E2E_TIMEOUT_MS", "400000"},
        };
        options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
        auto velor = Process::start(
            {"dbus-run-session", "--", "sh", "-c",
             "printf %s velor-e2e | gnome-keyring-daemon --unlock --components=secrets "
             ">/dev/null && exec xvfb-run -a -s '-screen 0 1600x1000x24' \"$0\"",
             VELOR_DESKTOP_BIN},
            options);
        using namespace std::chrono_literals;
        auto line = velor.wait_for_line(
            [](const std::string& l) { return l.starts_with("VELOR_E2E_RESULT "); }, 420s);
        if (!line) {
            ADD_FAILURE() << walk_name << " gave no result";
            return Json();
        }
        std::cout << walk_name << ": " << *line << "\n";
        auto result = Json::parse(line->substr(17));
        auto status = velor.wait(60s);
        EXPECT_TRUE(status && *status == 0) << "velor did not end well after " << walk_name;
        if (result.value("ok", false) != true) {
            ADD_FAILURE() << walk_name << " failed: " << result.dump(2);
            return Json();
        }
        EXPECT_EQ(result["value"]["csp"], Json::array())
            << walk_name << " broke the content security policy";
        return result["value"];
    }

    bool shot_exists(const std::string& walk_name, const std::string& shot) const {
        return std::filesystem::exists(artefacts_ / walk_name / (shot + ".png"));
    }

    const std::filesystem::path artefacts_ = VELOR_E2E_ARTEFACTS;
    const std::filesystem::path root_ = artefacts_ / ("window-run-" + std::to_string(getpid()));
    const std::filesystem::path config_ = root_ / "config";
    const std::filesystem::path data_ = root_ / "data";
    const std::filesystem::path runtime_dir_ = root_ / "runtime";
    const std::filesystem::path home_ = root_ / "home";
};

} // namespace velor::test
