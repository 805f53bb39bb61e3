// Hostile command arguments through velor-cli batch, one program for the whole run: texts
// nested past the bound or too large fail as invalid input and the run goes on, repeated keys
// are refused where they are a repeated argument or record member, and every result stays one
// JSON line, whatever words it echoes.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/batch_cli.hpp"

namespace velor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `depth` objects nested in one another around the number 1, as text.
std::string nested_objects(std::size_t depth) {
    std::string text;
    text.reserve(depth * 6 + 1);
    for (std::size_t i = 0; i < depth; ++i)
        text += "{\"a\":";
    text += '1';
    text.append(depth, '}');
    return text;
}

const std::string config_maps =
    R"({"group":"","version":"v1","kind":"ConfigMap","plural":"configmaps","namespaced":true})";

class HostileArgs : public ::testing::Test {
protected:
    HostileArgs() {
        std::string pattern = (fs::temp_directory_path() / "velor-args-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        cli_.emplace(std::vector<std::string>{test::velor_cli_path().string(), "batch"});
    }
    ~HostileArgs() override {
        cli_.reset();
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The result line parsed; a rejection is a JSON string.
    json call(const std::string& name, const std::string& args_text) {
        return json::parse(cli_->call_text(name, args_text));
    }
    // The program still answers.
    void expect_alive() {
        auto info = json::parse(cli_->call("app_info"));
        EXPECT_TRUE(info.contains("version")) << info.dump();
    }

    fs::path root_;
    std::optional<test::BatchCli> cli_;
};

struct DeepCase {
    std::string label;
    std::string command;
    std::string args; // "@" stands for the deep value
};

TEST_F(HostileArgs, ArgumentsNestedPastTheBoundFailAsInvalidInputAndTheRunGoesOn) {
    const std::string deep = nested_objects(100'000);
    const DeepCase cases[] = {
        {"manifest data", "resource_create",
         R"({"id":"c","target":)" + config_maps +
             R"(,"manifest":{"metadata":{"name":"x"},"data":@},"dryRun":false})"},
        {"manifest labels", "resource_apply",
         R"({"id":"c","target":)" + config_maps +
             R"(,"manifest":{"metadata":{"name":"x","labels":@}},"dryRun":false,"force":false})"},
        {"notes tabs", "notes_set", R"({"notes":{"tabs":[@],"active":null}})"},
        {"just past the bound", "cluster_disconnect",
         R"({"id":"c","x":)" + nested_objects(128) + "}"},
    };
    for (const auto& c : cases) {
        std::string args = c.args;
        if (auto at = args.find('@'); at != std::string::npos)
            args.replace(at, 1, deep);
        auto answer = call(c.command, args);
        ASSERT_TRUE(answer.is_object()) << c.label << ": " << answer.dump().substr(0, 300);
        EXPECT_EQ(answer["code"], "invalid_input") << c.label;
        EXPECT_EQ(answer["message"], "The command's arguments could not be read.") << c.label;
        EXPECT_EQ(
            answer["detail"].get<std::string>().rfind("recursion limit exceeded at line 1", 0), 0u)
            << c.label << ": " << answer["detail"];
        expect_alive();
    }
    // At the bound itself the arguments are read and the body runs (and finds no cluster).
    auto within = call("cluster_disconnect", R"({"id":"c","x":)" + nested_objects(127) + "}");
    EXPECT_FALSE(within.is_string()) << within.dump();
    EXPECT_FALSE(within.is_object() && within["code"] == "invalid_input") << within.dump();
}

TEST_F(HostileArgs, ArgumentsLargerThanTheBoundFailAsInvalidInput) {
    std::string args = R"({"notes":{"tabs":[],"active":")" + std::string(65u << 20, 'x') + "\"}}";
    auto answer = call("notes_set", args);
    ASSERT_TRUE(answer.is_object()) << answer.dump().substr(0, 300);
    EXPECT_EQ(answer["code"], "invalid_input");
    EXPECT_EQ(answer["detail"], "the text is larger than 67108864 bytes");
    expect_alive();
}

struct RepeatCase {
    std::string label;
    std::string command;
    std::string args;
    std::string rejection; // empty: the call gets past the argument reading
};

TEST_F(HostileArgs, RepeatedArgumentsAndRecordMembersAreRefusedMapsKeepTheLaterValue) {
    const RepeatCase cases[] = {
        {"argument", "cluster_disconnect", R"({"id":"a","id":"b"})",
         "invalid args `id` for command `cluster_disconnect`: duplicate field `id` at line 1 "
         "column 11"},
        {"record member", "kubeconfig_inspect",
         R"({"source":{"kind":"pasted","text":"a","text":"b"}})",
         "invalid args `source` for command `kubeconfig_inspect`: duplicate field `text` at line 1 "
         "column 39"},
        {"member of a listed record", "clusters_import",
         R"({"sessionId":"s","items":[{"context":"a","context":"b","name":"n","environment":"test"}]})",
         "invalid args `items` for command `clusters_import`: duplicate field `context` at line 1 "
         "column 42"},
        {"key of a manifest", "resource_create",
         R"({"id":"c","target":)" + config_maps +
             R"(,"manifest":{"metadata":{"name":"x","labels":{"a":"1","a":"2"}}},"dryRun":true})",
         ""},
        {"an unread key", "cluster_disconnect", R"({"id":"a","other":1,"other":2})", ""},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.args);
        if (c.rejection.empty())
            EXPECT_FALSE(answer.is_string()) << c.label << ": " << answer.dump();
        else
            EXPECT_EQ(answer, c.rejection) << c.label;
    }
}

TEST_F(HostileArgs, EchoedWordsCannotForgeOutputLines) {
    // A word with a line break and a fake result in it comes back escaped, on the one line.
    auto variant = call("kubeconfig_inspect", R"({"source":{"kind":"pasted\r\n{\"forged\":1}"}})");
    ASSERT_TRUE(variant.is_string()) << variant.dump();
    const std::string text = variant;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find(R"(unknown variant `pasted\r\n{"forged":1}`)"), std::string::npos) << text;

    auto channel = call("resource_watch", R"({"id":"c","target":)" + config_maps +
                                              R"(,"namespaces":[],"onEvent":"7\n\"x\""})");
    ASSERT_TRUE(channel.is_string()) << channel.dump();
    EXPECT_EQ(channel, "invalid channel value `7\\n\"x\"`, expected a string in the "
                       "`__CHANNEL__:ID` format");

    // A long word is cut.
    auto long_word =
        call("kubeconfig_inspect", R"({"source":{"kind":")" + std::string(100'000, 'k') + R"("}})");
    ASSERT_TRUE(long_word.is_string());
    EXPECT_LT(long_word.get<std::string>().size(), 600u);
    EXPECT_NE(long_word.get<std::string>().find("kkk...`"), std::string::npos);

    auto not_found = call("no_such\rcommand", "{}");
    EXPECT_EQ(not_found, "Command no_such\\rcommand not found");
    expect_alive();
}

} // namespace
} // namespace velor
