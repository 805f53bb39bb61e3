// The Argo CD commands through the dispatcher against the Argo CD simulator: a harness with a
// signed-in user, a simulator with the API token "tok" (user admin) and the local account
// alice, and helpers for applications and saved instances.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account.hpp"
#include "platform/secret_store.hpp"
#include "session_hooks.hpp"
#include "support/app/replies.hpp"
#include "support/app/test_shell.hpp"
#include "support/argocd_sim.hpp"
#include "unit/clusters/signed_in.hpp"

namespace velor::argocd::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// An application as Argo CD answers it.
inline Json argo_app(const std::string& name, const std::string& server,
                     const std::string& sync = "Synced", const std::string& health = "Healthy") {
    // The app always sits in the argocd namespace under project default. It has one source whose
    // path is the app name and a destination namespace of the same name.
    return {{"metadata", {{"name", name}, {"namespace", "argocd"}}},
            {"spec",
             {{"project", "default"},
              {"source", {{"repoURL", "https://git.example/apps.git"}, {"path", name}}},
              {"destination", {{"server", server}, {"namespace", name}}}}},
            {"status", {{"sync", {{"status", sync}}}, {"health", {{"status", health}}}}}};
}

// The input argocd_instance_save takes, with insecure and useProxy off and alerts on.
inline Json instance_input(const std::string& url, const std::string& name = "Sim Argo",
                           const std::string& environment = "test") {
    return {{"name", name},      {"url", url},        {"environment", environment},
            {"insecure", false}, {"useProxy", false}, {"alerts", true}};
}

// The default token is the one the simulator is started with below, mapped to the user admin.
inline Json token_credentials(const std::string& token = "tok") {
    return {{"kind", "token"}, {"token", token}};
}

class ArgoCommands : public ::testing::Test {
protected:
    // sim_ is declared before harness_, so the simulator is up before the harness is built and is
    // destroyed after it.
    ArgoCommands()
        : sim_(test::ArgoSimulator::start({"--token", "tok=admin", "--account", "alice=s3cret"})) {}

    // Each test runs signed in and signs out afterwards, so no session crosses tests.
    void SetUp() override { test::sign_in(); }
    void TearDown() override { test::sign_out(); }

    // ok gives the resolved reply of a command and failed its error object; both go through the
    // same harness call.
    Json ok(std::string_view name, Json args = Json::object()) {
        return test::resolved_reply(harness_.call(name, std::move(args)), name);
    }
    Json failed(std::string_view name, Json args = Json::object()) {
        return test::failed_reply(harness_.call(name, std::move(args)), name);
    }

    // Saves an instance of the simulator and gives its id.
    std::string save_instance(const std::string& environment = "test",
                              const std::string& name = "Sim Argo") {
        auto view =
            ok("argocd_instance_save", {{"input", instance_input(sim_.url(), name, environment)},
                                        {"credentials", token_credentials()}});
        // The saved view nests the new instance, whose id later commands take.
        return view["instance"]["id"].get<std::string>();
    }

    std::filesystem::path argo_file() const {
        return harness_.folders().velor_roaming() / "argocd.json";
    }
    std::filesystem::path audit_file() const {
        return harness_.folders().velor_roaming() / "audit" / "audit.jsonl";
    }
    // One JSON value per non-empty line; a missing audit file gives an empty list, since the
    // stream fails to open and no line is read.
    std::vector<Json> audit_entries() const {
        std::vector<Json> entries;
        std::ifstream in(audit_file());
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                entries.push_back(Json::parse(line));
        return entries;
    }
    // Binary mode keeps the bytes as stored.
    static std::string read_text(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Counts secrets only when the default store is the in-memory one; any other store reads as 0.
    std::size_t stored_secrets() const {
        auto memory = std::dynamic_pointer_cast<platform::MemorySecretStore>(
            platform::default_secret_store());
        return memory ? memory->size() : 0;
    }

    test::ArgoSimulator sim_;
    test::CommandHarness harness_;
};

// Waits until `done` holds for the parsed events of a channel (false after 30 s).
inline bool wait_for(test::TestPage& page, std::uint32_t channel,
                     const std::function<bool(const std::vector<Json>&)>& done) {
    // Reparses all of the channel's events on each pass, every 10 ms, so done sees the whole
    // history each time.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<Json> events;
        for (const auto& text : page.events(channel))
            events.push_back(Json::parse(text));
        if (done(events))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

} // namespace velor::argocd::testing
