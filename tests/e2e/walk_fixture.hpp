// What the walks through the window share: `velor` under Xvfb with its own session bus and
// unlocked keyring, its folders in a fresh place under the build's artefact folder, a walk
// script made of the page helpers and the walk's own steps, and its result as JSON.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace velor::test {

class WindowWalk : public ::testing::Test {
protected:
    using Json = nlohmann::json;

    void SetUp() override {
        namespace fs = std::filesystem;
        for (const char* tool : {"xvfb-run", "dbus-run-session", "gnome-keyring-daemon"}) {
            std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(probe.c_str()), 0) << tool << " is missing: run scripts/setup";
        }
        fs::create_directories(artefacts_);
        fs::remove_all(root_);
        for (const char* sub : {"config", "data", "runtime", "home/.kube", "cache"})
            fs::create_directories(root_ / sub);
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
    }
    void TearDown() override {
        std::error_code failed;
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::filesystem::remove_all(root_, failed);
            if (!failed)
                return;
        }
        ADD_FAILURE() << "cannot remove " << root_ << ": " << failed.message();
    }

    std::filesystem::path home() const { return root_ / "home"; }

    static std::string read_text(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Runs the walk file `walk` (beside the page helpers) with its settings; the pictures go
    // to build/e2e/<shots>/. Gives the walk's result value, or fails the test.
    Json run_walk(const std::string& walk, const Json& settings, const std::string& shots,
                  std::vector<std::pair<std::string, std::string>> extra_env = {}) {
        namespace fs = std::filesystem;
        using namespace std::chrono_literals;
        const fs::path folder = fs::path(VELOR_E2E_WALKS);
        const std::string helpers = read_text(folder / "page_helpers.js");
        const std::string steps = read_text(folder / walk);
        EXPECT_FALSE(helpers.empty() || steps.empty()) << "cannot read the walk " << walk;
        shots_ = artefacts_ / shots;
        fs::remove_all(shots_);
        fs::create_directories(shots_);
        ProcessOptions options;
        options.env = {
            {"HOME", home().string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"SHELL", "/bin/sh"},
            // The web engine's sandbox cannot start as root; these are for this test only.
            {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
            {"QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox"},
            {"VELOR_E2E_TIMEOUT_MS", "400000"},
            {"VELOR_E2E_SCRIPT", "const walk = " + settings.dump() + ";\n" + helpers + steps},
            {"VELOR_E2E_SHOTS", shots_.string()},
        };
        for (auto& e : extra_env)
            options.env.push_back(std::move(e));
        auto velor = Process::start(
            {"dbus-run-session", "--", "sh", "-c",
             "printf %s velor-e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
             "&& exec xvfb-run -a -s '-screen 0 1600x1000x24' \"$0\"",
             program_},
            options);
        auto line = velor.wait_for_line(
            [](const std::string& l) { return l.starts_with("VELOR_E2E_RESULT "); }, 420s);
        if (!line) {
            ADD_FAILURE() << "the walk gave no result";
            return nullptr;
        }
        auto result = Json::parse(line->substr(17));
        std::cout << "walk: " << line->substr(0, 4000) << "\n";
        auto status = velor.wait(60s);
        EXPECT_TRUE(status) << "velor did not end after the walk";
        if (status)
            EXPECT_EQ(*status, 0);
        if (result.value("ok", false) != true) {
            ADD_FAILURE() << result.dump(2) << "\n" << page_console();
            return nullptr;
        }
        return result["value"];
    }

    // What the page wrote to its console, from the program's log.
    std::string page_console() const {
        std::string lines;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / "data")) {
            if (entry.path().extension() != ".log")
                continue;
            std::istringstream in(read_text(entry.path()));
            for (std::string line; std::getline(in, line);)
                if (line.find("page console") != std::string::npos)
                    lines += line.substr(0, 2000) + "\n";
        }
        return lines;
    }

    bool shot_exists(const std::string& name) const {
        return std::filesystem::exists(shots_ / (name + ".png"));
    }

    // The program that runs; a copy beside a fake `bin/helm` for the Helm walk.
    std::string program_ = VELOR_DESKTOP_BIN;
    const std::filesystem::path artefacts_ = VELOR_E2E_ARTEFACTS;
    const std::filesystem::path root_ = artefacts_ / ("walk-run-" + std::to_string(getpid()));
    std::filesystem::path shots_;
};

} // namespace velor::test
