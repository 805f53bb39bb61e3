// Local terminals through the dispatcher: /bin/sh on a real pseudo terminal with the cluster's
// kubeconfig copy, kubectl from the program's bin/ first on PATH, sizes, exit codes, and the
// copy gone after the exit and after a page reload.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kube/runtime.hpp"
#include "session_hooks.hpp"
#include "terminal/terminal_sessions.hpp"
#include "unit/sessions/sessions_fixture.hpp"

namespace velor::kube::testing {
namespace {

namespace fs = std::filesystem;

// Each test starts terminals on the fixture's cluster id_, types into them, and checks the
// kubeconfig copies the runtime keeps in its sessions folder.
class TerminalCommands : public SessionCommands {
protected:
    // SHELL is set before the base set-up so the cmd profile runs /bin/sh, unless a test sets
    // SHELL again as the bash and zsh test does.
    void SetUp() override {
        ::setenv("SHELL", "/bin/sh", 1);
        SessionCommands::SetUp();
    }
    // Starts an 80x24 terminal on the fixture's channel; keys in extra are merged over these by
    // update, for example a namespace, and the answer is the new session number.
    std::uint32_t start(Json extra = Json::object()) {
        Json args = {{"id", id_},
                     {"profile", {{"kind", "cmd"}}},
                     {"cols", 80},
                     {"rows", 24},
                     {"onEvent", channel_arg}};
        args.update(extra);
        return ok("terminal_start", args).get<std::uint32_t>();
    }
    // ok fails the test if the input is refused.
    void type(std::uint32_t session, const std::string& text) {
        ok("terminal_input", {{"session", session}, {"data", text}});
    }
    fs::path sessions_folder() {
        return *harness_.app().state<ClusterRuntime>()->sessions_folder().get();
    }
    // Lists every entry of the sessions folder; a folder that cannot be opened gives an empty
    // list, so it counts as no copies.
    std::vector<fs::path> copies() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(sessions_folder(), ec), end; !ec && it != end; ++it)
            out.push_back(it->path());
        return out;
    }
};

// One terminal is traced from start to end: its kubeconfig copy on disk, the environment and PATH
// its shell sees, a resize, exit code 5, and what the commands answer after the exit.
TEST_F(TerminalCommands, RunsTheShellWithTheClustersKubeconfigCopy) {
    // A kubectl in the program's bin/ comes first on PATH.
    auto bin = harness_.folders().resources / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "kubectl") << "#!/bin/sh\necho fake-kubectl\n";
    // owner_all makes the fake kubectl executable, so the shell can run it from PATH.
    fs::permissions(bin / "kubectl", fs::perms::owner_all);

    auto session = start({{"namespace", "team-a"}});
    // Starting creates exactly one copy, named by a 36-character stem and .yaml, readable and
    // writable only by its owner (mode 0600).
    ASSERT_EQ(copies().size(), 1u);
    const auto copy = copies()[0];
    EXPECT_EQ(copy.extension(), ".yaml");
    EXPECT_EQ(copy.stem().string().size(), 36u);
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // The shell sees VELOR_CLUSTER set to the cluster name Sim and a PROMPT holding the label
    // "[Sim|team-a]" followed by the literal text $P$G.
    type(session, "echo \"cluster=$VELOR_CLUSTER\"; kubectl; echo \"prompt=$PROMPT\"\n");
    ASSERT_TRUE(output_contains("cluster=Sim")) << output();
    ASSERT_TRUE(output_contains("fake-kubectl")) << output();
    ASSERT_TRUE(output_contains("prompt=[Sim|team-a] $P$G")) << output();
    // Only the current-context line is asserted; the count printed by grep -c is not checked.
    type(session,
         "grep -c 'namespace: team-a' \"$KUBECONFIG\"; grep current-context \"$KUBECONFIG\"\n");
    ASSERT_TRUE(output_contains("current-context: sim")) << output();

    // A resize answers null; stty size prints rows before columns, so 33 rows and 101 columns show
    // as "33 101".
    EXPECT_EQ(ok("terminal_resize", {{"session", session}, {"cols", 101}, {"rows", 33}}), nullptr);
    type(session, "stty size\n");
    ASSERT_TRUE(output_contains("33 101")) << output();

    // The exit event carries the shell's status 5 and reason "Exited"; the removal of the copy is
    // waited for rather than checked once.
    type(session, "exit 5\n");
    ASSERT_TRUE(eventually([&] { return exit_event().has_value(); }));
    EXPECT_EQ((*exit_event())["code"], 5);
    EXPECT_EQ((*exit_event())["reason"], "Exited");
    EXPECT_TRUE(eventually([&] { return copies().empty(); }));
    // An exited terminal keeps its place: a resize answers null; input is refused.
    EXPECT_EQ(ok("terminal_resize", {{"session", session}, {"cols", 1}, {"rows", 1}}), nullptr);
    // The refusal is polled for, so input accepted just after the exit does not fail the test.
    EXPECT_TRUE(eventually([&] {
        return call("terminal_input", {{"session", session}, {"data", "x"}}).kind ==
               CallResult::Kind::failed;
    }));
    // Stopping an ended terminal still answers null, and from then on input is refused with "This
    // terminal has ended."
    EXPECT_EQ(ok("terminal_stop", {{"session", session}}), nullptr);
    EXPECT_EQ(failed("terminal_input", {{"session", session}, {"data", "x"}})["message"],
              "This terminal has ended.");
}

// Four events must each end terminals and leave no kubeconfig copy: a page reload, the program's
// exit with a 2 s limit, a disconnect of the cluster, and a sign-out of this harness's account.
TEST_F(TerminalCommands, ReloadExitAndRemovalEndTerminals) {
    auto first = start();
    ASSERT_EQ(copies().size(), 1u);
    // The reload removes the copy at once, checked without waiting, and input to the old session
    // is refused.
    reset_sessions_on_reload(harness_.app());
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(failed("terminal_input", {{"session", first}, {"data", "ls\n"}})["message"],
              "This terminal has ended.");
    EXPECT_TRUE(eventually([&] { return exit_event().has_value(); })); // killed: it still exits

    auto second = start();
    // Session numbers keep counting after a reload: the next start gets first + 1, not a reused
    // number.
    EXPECT_EQ(second, first + 1);
    end_sessions_on_exit(harness_.app(), std::chrono::seconds(2));
    EXPECT_TRUE(copies().empty());
    // After the exit call the runtime's terminal table is empty too, not only the folder of
    // copies.
    EXPECT_EQ(harness_.app().state<ClusterRuntime>()->terminals().size(), 0u);

    start();
    // Disconnecting cluster id_ removes its terminal's copy before the command returns.
    ok("cluster_disconnect", {{"id", id_}});
    EXPECT_TRUE(copies().empty());

    start();
    sign_out_here();
    EXPECT_TRUE(copies().empty());
}

// The number the shell printed after `key=`, once it is in the output.
pid_t printed_pid(const std::string& output, const std::string& key) {
    // Matching "\n" + key + "=" skips the echoed command line, where "job=$!" follows "echo "
    // instead of starting a line; atoi begins after the newline, the key and '=' (key.size() + 2).
    // For example, "\njob=1234\r\n" with key "job" gives 1234; 0 means it is not printed yet.
    auto at = output.find("\n" + key + "=");
    if (at == std::string::npos)
        return 0;
    return static_cast<pid_t>(std::atoi(output.c_str() + at + key.size() + 2));
}

// A process counts as gone when its stat file cannot be read or its state is Z, a zombie not yet
// reaped; ") Z " matches the state right after the bracketed command name.
bool process_gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return !std::getline(in, line) || line.find(") Z ") != std::string::npos;
}

// The program the process runs now ("sleep" once the shell's child has executed it).
std::string program_of(pid_t pid) {
    // The comm file holds the current program name, which lets the test wait until the forked
    // shell has executed sleep.
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Lists the descriptor numbers open in the process, sorted as text so the list can be compared; an
// unreadable folder gives an empty list.
std::vector<std::string> open_descriptors(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Two background jobs, one of which ignores SIGHUP, must both die when the terminal is stopped,
// and neither may hold any descriptor beyond 0, 1 and 2.
TEST_F(TerminalCommands, StoppingEndsBackgroundJobsAndNoDescriptorLeaksIntoThem) {
    auto& terminals = harness_.app().state<ClusterRuntime>()->terminals();
    // With a 200 ms grace the job that ignores the hangup is killed quickly, which keeps the test
    // short.
    terminals.set_hangup_grace(std::chrono::milliseconds(200));
    auto session = start();
    type(session, "sleep 777 & echo; echo job=$!\n");
    // trap '' HUP makes the subshell ignore SIGHUP, and exec keeps that setting in sleep 778, so
    // only the later kill can end it.
    type(session, "(trap '' HUP; exec sleep 778) & echo; echo deaf=$!\n");
    pid_t job = 0, deaf = 0;
    ASSERT_TRUE(eventually([&] {
        job = printed_pid(output(), "job");
        deaf = printed_pid(output(), "deaf");
        return job > 0 && deaf > 0;
    })) << output();
    ASSERT_TRUE(
        eventually([&] { return program_of(job) == "sleep" && program_of(deaf) == "sleep"; }));
    // Only stdin, stdout and stderr may be open in the jobs; any other number would be a
    // descriptor of the program carried through the fork.
    EXPECT_EQ(open_descriptors(job), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(open_descriptors(deaf), (std::vector<std::string>{"0", "1", "2"}));

    ok("terminal_stop", {{"session", session}});
    EXPECT_TRUE(eventually([&] { return process_gone(job); }));
    EXPECT_TRUE(eventually([&] { return process_gone(deaf); })); // SIGKILL after the grace
    ASSERT_TRUE(eventually([&] { return exit_event().has_value(); }));
    // Nothing follows the exit event.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After a 100 ms pause the exit is still the last event, so no output arrives after it.
    EXPECT_EQ(events().back()["type"], "exit");
}

// The same two kinds of job as above, ended instead by a reload and by the program's exit.
TEST_F(TerminalCommands, ReloadAndExitEndBackgroundJobs) {
    harness_.app().state<ClusterRuntime>()->terminals().set_hangup_grace(
        std::chrono::milliseconds(200));
    auto first = start();
    type(first, "sleep 777 & echo; echo job=$!\n");
    pid_t job = 0;
    ASSERT_TRUE(eventually([&] { return (job = printed_pid(output(), "job")) > 0; })) << output();
    reset_sessions_on_reload(harness_.app());
    EXPECT_TRUE(eventually([&] { return process_gone(job); }));

    auto second = start();
    type(second, "(trap '' HUP; exec sleep 778) & echo; echo deaf=$!\n");
    pid_t deaf = 0;
    ASSERT_TRUE(eventually([&] { return (deaf = printed_pid(output(), "deaf")) > 0; })) << output();
    end_sessions_on_exit(harness_.app(), std::chrono::seconds(5));
    // Checked once, not polled: end_sessions_on_exit must wait for the kill within its 5 s limit
    // before it returns.
    EXPECT_TRUE(process_gone(deaf)); // done before the exit returned
}

// A WSL profile whose distro is not installed is refused, a namespace with capitals and an
// underscore is invalid_input, and 65537 bytes of input, one more than 65536, are refused by size,
// even for session 1.
TEST_F(TerminalCommands, RefusalsAndTheLimit) {
    EXPECT_EQ(failed("terminal_start", {{"id", id_},
                                        {"profile", {{"kind", "wsl"}, {"distro", "Ubuntu"}}},
                                        {"cols", 1},
                                        {"rows", 1},
                                        {"onEvent", channel_arg}})["message"],
              "This WSL distro is not installed.");
    EXPECT_EQ(failed("terminal_start", {{"id", id_},
                                        {"namespace", "Not_Valid"},
                                        {"profile", {{"kind", "cmd"}}},
                                        {"cols", 1},
                                        {"rows", 1},
                                        {"onEvent", channel_arg}})["code"],
              "invalid_input");
    EXPECT_EQ(
        failed("terminal_input", {{"session", 1}, {"data", std::string(65537, 'x')}})["message"],
        "The input is too large to send at once.");
    // Stopping an unknown session such as 4242 answers null and not an error.
    EXPECT_EQ(ok("terminal_stop", {{"session", 4242}}), nullptr);
    std::vector<std::uint32_t> open;
    for (int i = 0; i < 16; ++i)
        open.push_back(start());
    // The seventeenth start is refused with "Too many terminals are open." and leaves no copy of
    // its own, so 16 copies remain until each terminal is stopped.
    auto refused = failed("terminal_start", {{"id", id_},
                                             {"profile", {{"kind", "cmd"}}},
                                             {"cols", 0},
                                             {"rows", 0},
                                             {"onEvent", channel_arg}});
    EXPECT_EQ(refused["message"], "Too many terminals are open.");
    EXPECT_EQ(copies().size(), 16u);
    for (auto session : open)
        ok("terminal_stop", {{"session", session}});
    EXPECT_TRUE(copies().empty());
}

// bash and zsh read the user's own start files, then show the label before their prompt; the
// user's files are not touched.
TEST_F(TerminalCommands, BashAndZshShowTheLabelBeforeTheirPrompt) {
    // Each case pairs a shell with its start file and a text that sets the shell's own prompt and
    // a marker variable.
    struct Case {
        std::string shell;
        std::string rc_file;
        std::string rc_text;
    };
    const std::vector<Case> cases{
        {"/bin/bash", ".bashrc", "PS1='bash-own> '\nVELOR_RC_READ=yes\n"},
        {"/bin/zsh", ".zshrc", "PROMPT='zsh-own> '\nVELOR_RC_READ=yes\n"},
    };
    // HOME points into the test's root so the shells read these files and not the user's; ZDOTDIR
    // is unset so that zsh looks for .zshrc in HOME.
    const auto home = harness_.root() / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("ZDOTDIR");
    for (const auto& c : cases) {
        // A missing shell fails the test instead of skipping it.
        if (!fs::exists(c.shell)) {
            ADD_FAILURE() << c.shell << " is not installed (scripts/setup installs it)";
            continue;
        }
        std::ofstream(home / c.rc_file) << c.rc_text;
        ::setenv("SHELL", c.shell.c_str(), 1);
        auto session = start({{"namespace", "team-a"}});
        type(session, "echo \"rc=$VELOR_RC_READ\"\n");
        // substr(5) drops "/bin/", so the expected prompt is "[Sim|team-a] bash-own> " or
        // "[Sim|team-a] zsh-own> ": the label comes before the shell's own prompt.
        EXPECT_TRUE(output_contains("[Sim|team-a] " + c.shell.substr(5) + "-own> ")) << output();
        EXPECT_TRUE(output_contains("rc=yes")) << output();
        ok("terminal_stop", {{"session", session}});
        EXPECT_TRUE(eventually([&] { return copies().empty(); })) << c.shell;
        // The start file is read back whole after the stop and must equal what was written, so the
        // label was added without editing it.
        std::ifstream in(home / c.rc_file);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), c.rc_text);
    }
}

// The loop's output as the terminal shows it: one number a line, "\r\n" after each.
std::string numbers_shown(int count) {
    // For example, numbers_shown(3) is "0\r\n1\r\n2\r\n", since the pseudo terminal turns each
    // "\n" the loop prints into "\r\n".
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::to_string(i) + "\r\n";
    return text;
}

// 3,000 tiny writes must reach the channel as fewer than 300 output events, with their bytes in
// order and the exit event with code 4 last.
TEST_F(TerminalCommands, ManySmallWritesArriveAsFewEventsInOrderWithTheExitLast) {
    auto session = start();
    // 3,000 writes of a few bytes, then a euro sign cut between two writes.
    type(session, "i=0; while [ $i -lt 3000 ]; do printf '%d\\n' $i; i=$((i+1)); done; "
                  "printf '\\342\\202'; printf '\\254 end\\n'; exit 4\n");
    ASSERT_TRUE(eventually([&] { return exit_event().has_value(); })) << output();
    // The expected text ends with the euro sign whole, so the bytes split across two writes come
    // out together in the output.
    EXPECT_NE(output().find(numbers_shown(3000) + "\u20ac end\r\n"), std::string::npos) << output();
    const auto all = events();
    const auto outputs =
        std::count_if(all.begin(), all.end(), [](const Json& e) { return e["type"] == "output"; });
    EXPECT_LT(outputs, 300) << "output events for 3,000 writes";
    EXPECT_EQ(all.back()["type"], "exit");
    EXPECT_EQ(all.back()["code"], 4);
    // Stopping a terminal that already exited still answers null.
    EXPECT_EQ(ok("terminal_stop", {{"session", session}}), nullptr);
}

// Runs script with /bin/sh -c on an 80x24 pseudo terminal, so output batching can be tested
// without the dispatcher.
platform::PtyCommand shell_running(std::string script) {
    platform::PtyCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", std::move(script)};
    command.cols = 80;
    command.rows = 24;
    return command;
}

// read_output_batch takes a size limit, then the idle gap, then a further wait; with 30 s waits
// only the size limit or the end of output ends a batch, and an empty batch marks the end.
TEST(TerminalOutputBatch, GathersABurstUpToTheSizeAndSendsWhatCameBeforeAPause) {
    constexpr auto long_wait = std::chrono::seconds(30);
    {
        // A burst of small writes until the end: batches of at most the size, nothing lost.
        auto pty = platform::Pty::start(
            shell_running("i=0; while [ $i -lt 2000 ]; do printf '%d\\n' $i; i=$((i+1)); done"));
        ASSERT_TRUE(pty.ok());
        std::string all;
        std::size_t batches = 0;
        for (;;) {
            auto batch = terminal::read_output_batch(**pty, {4096, long_wait, long_wait});
            if (batch.empty())
                break;
            EXPECT_LE(batch.size(), 4096u);
            all += batch;
            ++batches;
        }
        EXPECT_EQ(all, numbers_shown(2000));
        // Batches must be nearly full: 2,000 numbers make 10,890 bytes, and 10890 / 4096 + 1
        // allows at most 3 batches.
        EXPECT_LE(batches, all.size() / 4096 + 1);
        (*pty)->wait();
    }
    {
        // Output before a pause goes out after the idle gap, without waiting for more.
        auto pty = platform::Pty::start(shell_running("printf ready; read answer; printf done"));
        ASSERT_TRUE(pty.ok());
        // With a 20 ms idle gap the batch ends after "ready" while the script waits in read, and
        // it holds nothing more.
        EXPECT_EQ(
            terminal::read_output_batch(**pty, {65536, std::chrono::milliseconds(20), long_wait}),
            "ready");
        ASSERT_TRUE((*pty)->write_all("\n"));
        std::string rest;
        for (auto batch = terminal::read_output_batch(**pty, {65536, long_wait, long_wait});
             !batch.empty();
             batch = terminal::read_output_batch(**pty, {65536, long_wait, long_wait}))
            rest += batch;
        // The written newline comes back as "\r\n" before "done", and reading stops at the empty
        // batch after the shell ends.
        EXPECT_EQ(rest, "\r\ndone");
        (*pty)->wait();
    }
}

TEST(TerminalPrompt, KeepsOnlyLabelCharacters) {
    // Characters such as the space and '!' in "my cluster!" are dropped from the label, and a
    // missing namespace shows as default.
    EXPECT_EQ(terminal::terminal_prompt_label("my cluster!", std::nullopt), "[mycluster|default]");
    EXPECT_EQ(terminal::terminal_prompt_label("prod eu", "kube-system"), "[prodeu|kube-system]");
    // With no WSLENV the list starts with KUBECONFIG/p and adds each extra name, here TOKEN,
    // joined by ':'; a value that already names KUBECONFIG is kept as it is, and any other value
    // gets KUBECONFIG/p appended.
    EXPECT_EQ(terminal::terminal_wslenv(std::nullopt, {{"TOKEN", "x"}}), "KUBECONFIG/p:TOKEN");
    EXPECT_EQ(terminal::terminal_wslenv("KUBECONFIG/up", {}), "KUBECONFIG/up");
    EXPECT_EQ(terminal::terminal_wslenv("A", {}), "A:KUBECONFIG/p");
}

} // namespace
} // namespace velor::kube::testing
