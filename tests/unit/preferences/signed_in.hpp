// A command harness whose user is signed in (the session is started directly on the account
// state the gate reads), with helpers to read replies and files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "account.hpp"
#include "account/session.hpp"
#include "support/app/replies.hpp"
#include "support/app/test_shell.hpp"

namespace velor::test {

class SignedInCommands : public ::testing::Test {
protected:
    void SetUp() override {
        harness_ = std::make_unique<CommandHarness>();
        sign_in();
    }
    void TearDown() override { harness_.reset(); }

    // The gate reads the process's account state, which the first harness of the process set.
    static void sign_in() { ASSERT_TRUE(account::start_session(*account_cell()).ok()); }
    static void sign_out() { account::end_session(*account_cell()); }

    CallResult call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        return harness_->call(name, std::move(args));
    }
    // The reply's JSON text of a call that must succeed.
    std::string value_text(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        CallResult result = call(name, std::move(args));
        EXPECT_EQ(result.kind, CallResult::Kind::resolved) << name << ": " << result.text;
        return result.text;
    }
    nlohmann::json value(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        return nlohmann::json::parse(value_text(name, std::move(args)));
    }
    // The error object of a call that must fail.
    nlohmann::json failure(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        return test::failed_reply(call(name, std::move(args)), name);
    }

    std::filesystem::path velor_folder() const { return harness_->folders().velor_roaming(); }

    static std::string read_text(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static void write_text(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    std::unique_ptr<CommandHarness> harness_;
};

} // namespace velor::test
