// velor-cli as a program: `list`, and `invoke` through the real set-up step and dispatcher,
// with its folders under a temporary folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib.hpp"
#include "support/process.hpp"

namespace velor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Path of the built program as one string; `VELOR_BINARY_DIR` is a string literal, so every `run`
// starts this binary as a separate process instead of calling the library in this process.
const std::string cli = std::string(VELOR_BINARY_DIR) + "/velor-cli";

// Splits on '\n' with getline, so a trailing newline adds no empty last line and empty output
// gives an empty vector; tests therefore check `lines.empty()` before reading `back()`.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each test gets its own temporary root holding the program's config and data folders and, when
// `fake_opener` is called, a bin folder; the destructor deletes the whole root.
class Cli : public ::testing::Test {
protected:
    Cli() {
        // mkdtemp rewrites the trailing six X's in place and creates the folder, so the pattern
        // must be a writable buffer with the X's last.
        std::string pattern = (fs::temp_directory_path() / "velor-cli-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
    }
    ~Cli() override {
        std::error_code ec;
        // The error_code overload reports a failed removal instead of throwing, which a destructor
        // must not do.
        fs::remove_all(root_, ec);
    }

    // One finished run: the exit status and standard output split into lines.
    struct Run {
        int status;
        std::vector<std::string> lines;
    };

    // Takes the arguments by value so the program path can be put in front without changing the
    // caller's vector.
    Run run(std::vector<std::string> args) {
        args.insert(args.begin(), cli);
        test::ProcessOptions options;
        // XDG_CONFIG_HOME and XDG_DATA_HOME point under root_, so the program's set-up reads and
        // writes only inside the test folder; PATH is the default or the one `fake_opener` set.
        options.env = {{"XDG_CONFIG_HOME", (root_ / "config").string()},
                       {"XDG_DATA_HOME", (root_ / "data").string()},
                       {"PATH", path_}};
        auto [status, out] = test::run_capture(args, options);
        return {status, lines_of(out)};
    }

    // Puts an `xdg-open` first on PATH that records its arguments and exits with `status`.
    void fake_opener(int status) {
        fs::create_directories(root_ / "bin");
        auto script = root_ / "bin" / "xdg-open";
        // The script writes each of its arguments on its own line into root_/opened, so a test can
        // count how many arguments arrived and read each one.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \""
                              << (root_ / "opened").string() << "\"\nexit " << status << "\n";
        // owner_all includes the execute bit; without it the program could not run the script.
        fs::permissions(script, fs::perms::owner_all);
        // The bin folder comes first, so this xdg-open is found before any installed one, while
        // /usr/bin and /bin still supply the shell.
        path_ = (root_ / "bin").string() + ":/usr/bin:/bin";
    }

    fs::path root_;
    // PATH for runs that use no fake opener.
    std::string path_ = "/usr/bin:/bin";
};

// The commands without a body yet, in table order.
std::vector<const commands::CommandSpec*> unbuilt_commands() {
    // Builds an in-process dispatcher only to ask which table entries have a body; the runtime is
    // stopped before returning.
    runtime::Runtime runtime(1, 1);
    auto dispatcher = make_dispatcher(std::make_shared<App>(runtime, nullptr));
    std::vector<const commands::CommandSpec*> unbuilt;
    for (const auto& spec : commands::command_table()) {
        if (!dispatcher->is_built(spec.name))
            unbuilt.push_back(&spec);
    }
    runtime.stop();
    return unbuilt;
}

// A task command without a body whose arguments are all texts, numbers, flags or channels, so
// that no record reader stands between the call and the not-built answer; with valid values.
std::optional<std::pair<std::string, json>> simple_unbuilt_call(bool with_channel) {
    // Walks the unbuilt commands in table order and returns the first task command whose arguments
    // are all simple kinds and that has a channel exactly when `with_channel` asks for one.
    for (const auto* spec : unbuilt_commands()) {
        json args = json::object();
        bool simple = true, channel = false;
        for (const auto& arg : spec->args) {
            switch (arg.kind) {
            case commands::ArgKind::text:
                // Sample values that pass each kind's check: "x" for text, 1 for every integer
                // kind (in range for u32, u16 and s64 alike), false for flags.
                args[std::string(arg.key)] = "x";
                break;
            case commands::ArgKind::u32:
            case commands::ArgKind::u16:
            case commands::ArgKind::s64:
                args[std::string(arg.key)] = 1;
                break;
            case commands::ArgKind::boolean:
                args[std::string(arg.key)] = false;
                break;
            case commands::ArgKind::channel:
                // A channel in the `__CHANNEL__:ID` form that the bad_channel case below shows the
                // program requires.
                args[std::string(arg.key)] = "__CHANNEL__:1";
                channel = true;
                break;
            default:
                // Any other kind needs a record reader; the command is dropped, though the rest of
                // its arguments are still visited.
                simple = false;
            }
        }
        if (simple && channel == with_channel && spec->mode != commands::RunMode::sync)
            return std::make_pair(std::string(spec->name), args);
    }
    // No command fits; the test below then skips that variant.
    return std::nullopt;
}

TEST_F(Cli, ListPrintsEveryCommandSortedWithItsWayOfRunning) {
    auto result = run({"list"});
    ASSERT_EQ(result.status, 0);
    // 176 = 30 sync + 115 task + 31 task+blocking, the per-mode counts checked below.
    ASSERT_EQ(result.lines.size(), 176u);

    auto unbuilt = unbuilt_commands();
    std::vector<std::string> expected;
    std::map<std::string, int> modes;
    for (const auto& spec : commands::command_table()) {
        // A command counts as built when its name is not among the unbuilt ones; names are
        // compared as strings.
        bool built = std::none_of(unbuilt.begin(), unbuilt.end(),
                                  [&](const auto* u) { return u->name == spec.name; });
        auto mode = std::string(commands::run_mode_name(spec.mode));
        ++modes[mode];
        // Each expected line is name, mode and build state joined by tabs.
        expected.push_back(std::string(spec.name) + "\t" + mode + "\t" +
                           (built ? "built" : "not-built"));
    }
    // The program prints its lines sorted, and since the name comes first this is order by name.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(result.lines, expected);
    EXPECT_EQ(modes["sync"], 30);
    EXPECT_EQ(modes["task"], 115);
    EXPECT_EQ(modes["task+blocking"], 31);
    EXPECT_THAT(result.lines, ::testing::Contains("app_info\tsync\tbuilt"));
}

TEST_F(Cli, UnbuiltCommandAnswersTheInternalErrorWithExitOne) {
    // Both variants are tried; one with no fitting command is skipped, so the test can pass with
    // neither variant run.
    for (bool with_channel : {false, true}) {
        auto call = simple_unbuilt_call(with_channel);
        if (!call)
            continue;
        std::vector<std::string> args = {"invoke", call->first, call->second.dump()};
        if (with_channel)
            args.insert(args.end(), {"--wait", "0"});
        auto result = run(args);
        // A call that fails with an error object exits 1, unlike argument rejections (2) and usage
        // errors (64) elsewhere in this file.
        EXPECT_EQ(result.status, 1) << call->first;
        ASSERT_FALSE(result.lines.empty());
        EXPECT_EQ(
            result.lines.back(),
            R"({"code":"internal","message":"This command is not built yet.","detail":null,"hint":null})")
            << call->first;
    }
}

// One table row: the arguments after `invoke`, the expected exit status and the expected last
// output line.
struct InvokeCase {
    std::string label;
    std::vector<std::string> args;
    int status;
    std::string output; // the last line
};

// gtest prints a failing parameter through this; printing only the label keeps failure messages
// short.
void PrintTo(const InvokeCase& c, std::ostream* os) {
    *os << c.label;
}

class CliInvoke : public Cli, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(CliInvoke, PrintsTheOutcomeLastWithItsExitStatus) {
    const auto& c = GetParam();
    auto args = c.args;
    args.insert(args.begin(), "invoke");
    auto result = run(args);
    EXPECT_EQ(result.status, c.status);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.back(), c.output);
}

// Every row is an argument rejection: exit 2 and a JSON string rather than an error object; each
// label becomes the test name, so it must stay a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Table, CliInvoke,
    ::testing::Values(
        InvokeCase{
            "unknown_name", {"clusters_List", "{}"}, 2, R"("Command clusters_List not found")"},
        InvokeCase{"missing_key",
                   {"cluster_disconnect", "{}"},
                   2,
                   R"("invalid args `id` for command `cluster_disconnect`: command )"
                   R"(cluster_disconnect missing required key id")"},
        InvokeCase{
            "bad_channel",
            {"resource_watch",
             R"({"id":"a","target":{"group":"","version":"v1","kind":"Pod","plural":"pods","namespaced":true},"namespaces":[],"onEvent":"7"})"},
            2,
            R"("invalid channel value `7`, expected a string in the `__CHANNEL__:ID` )"
            R"(format")"},
        InvokeCase{"out_of_range",
                   {"resource_window_rows", R"({"subscription":1,"offset":-1,"limit":5})"},
                   2,
                   R"("invalid args `offset` for command `resource_window_rows`: invalid value: )"
                   R"(integer `-1`, expected u32")"}),
    [](const auto& info) { return info.param.label; });

TEST_F(Cli, AppInfoNamesTheLogFolderItWritesTo) {
    auto result = run({"invoke", "app_info"});
    ASSERT_EQ(result.status, 0);
    // The log folder lies under XDG_DATA_HOME in a folder named for the application id.
    auto log_dir = root_ / "data" / "io.velor.desktop" / "logs";
    // json(...).dump() quotes and escapes the path the same way the program's JSON output does.
    EXPECT_EQ(result.lines.back(), R"({"version":")" VELOR_VERSION R"(","logDir":)" +
                                       json(log_dir.string()).dump() + "}");
    // The set-up step creates the log folder even though `app_info` only reports it.
    EXPECT_TRUE(fs::is_directory(log_dir));
}

TEST_F(Cli, SetUpEmptiesTheSessionsFolder) {
    auto sessions = root_ / "data" / "Velor" / "sessions";
    // A nested folder with a file and a loose file, so the check covers both kinds of leftovers.
    fs::create_directories(sessions / "terminal-3");
    std::ofstream(sessions / "terminal-3" / "kubeconfig") << "x";
    std::ofstream(sessions / "left.txt") << "x";
    ASSERT_EQ(run({"invoke", "app_info"}).status, 0);
    EXPECT_TRUE(fs::is_directory(sessions));
    // Set-up keeps the sessions folder itself but removes everything inside it.
    EXPECT_TRUE(fs::is_empty(sessions));
}

TEST_F(Cli, OpenerIsXdgOpenWithTheAddressAsOneArgument) {
    fake_opener(0);
    auto result = run({"invoke", "app_open_repository"});
    EXPECT_EQ(result.status, 0);
    // A successful open prints JSON null as its result.
    EXPECT_EQ(result.lines.back(), "null");
    std::ifstream opened(root_ / "opened");
    std::string first, rest;
    std::getline(opened, first);
    EXPECT_TRUE(first.starts_with("https://")) << first;
    // A second line would mean the address was split into several arguments.
    EXPECT_FALSE(std::getline(opened, rest));
}

TEST_F(Cli, FailingOpenerIsTheBrowserError) {
    fake_opener(3);
    auto result = run({"invoke", "app_open_repository"});
    EXPECT_EQ(result.status, 1);
    auto error = json::parse(result.lines.back());
    EXPECT_EQ(error["code"], "io");
    EXPECT_EQ(error["message"], "The browser could not be opened.");
    // The opener's nonzero status is carried into the error detail, and the program exits 1.
    EXPECT_EQ(error["detail"], "xdg-open exited with status 3");
}

TEST_F(Cli, UsageErrorsAreNotCalls) {
    // Cases, in order: no command, no command name, arguments that are not JSON, a `--wait` value
    // that is not a number, and both dialog options given together.
    EXPECT_EQ(run({}).status, 64);
    EXPECT_EQ(run({"invoke"}).status, 64);
    EXPECT_EQ(run({"invoke", "app_info", "not json"}).status, 64);
    EXPECT_EQ(run({"invoke", "app_info", "--wait", "soon"}).status, 64);
    EXPECT_EQ(run({"invoke", "app_info", "--dialog-cancel", "--dialog-path", "/x"}).status, 64);
}

} // namespace
} // namespace velor
