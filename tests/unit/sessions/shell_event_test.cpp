// The shell event record and the exit code read from an exec Status.
#include <gtest/gtest.h>

#include "kube/exec.hpp"
#include "kube/shell_sessions.hpp"

namespace velor::kube {
namespace {

// The writer puts "type" before the other keys and escapes quotes inside data, and an exit code of
// nullopt is written as JSON null, so a reader of the channel can tell an unknown code from a
// known one.
TEST(ShellEvent, IsWrittenWithItsTypeFirst) {
    EXPECT_EQ(write_shell_event(ShellEvent::output("a\"b")), R"({"type":"output","data":"a\"b"})");
    EXPECT_EQ(write_shell_event(ShellEvent::exit(-2, "Exited")),
              R"({"type":"exit","code":-2,"reason":"Exited"})");
    EXPECT_EQ(write_shell_event(ShellEvent::exit(std::nullopt, "Disconnected")),
              R"({"type":"exit","code":null,"reason":"Disconnected"})");
}

TEST(ExecStatus, GivesTheExitCode) {
    auto code = [](const char* text) {
        return exec_exit_code(read_exec_status(nlohmann::json::parse(text)));
    };
    // A "Success" status gives 0 even though its ExitCode cause holds "4".
    EXPECT_EQ(
        code(R"({"status":"Success","details":{"causes":[{"reason":"ExitCode","message":"4"}]}})"),
        0);
    EXPECT_EQ(
        code(R"({"status":"Failure","details":{"causes":[{"reason":"ExitCode","message":"42"}]}})"),
        42);
    // A leading sign is accepted: "+7" gives 7 and "-3" gives -3.
    EXPECT_EQ(
        code(R"({"status":"Failure","details":{"causes":[{"reason":"ExitCode","message":"+7"}]}})"),
        7);
    EXPECT_EQ(
        code(R"({"status":"Failure","details":{"causes":[{"reason":"ExitCode","message":"-3"}]}})"),
        -3);
    // The first ExitCode cause decides, even when a later one holds a number.
    EXPECT_EQ(
        code(
            R"({"status":"Failure","details":{"causes":[{"reason":"ExitCode","message":"x"},{"reason":"ExitCode","message":"5"}]}})"),
        std::nullopt);
    // Text that is not purely a signed number is refused: a leading space gives nullopt, as does
    // an eleven-digit number, instead of a cut-down value.
    EXPECT_EQ(
        code(R"({"status":"Failure","details":{"causes":[{"reason":"ExitCode","message":" 5"}]}})"),
        std::nullopt);
    EXPECT_EQ(
        code(
            R"({"status":"Failure","details":{"causes":[{"reason":"ExitCode","message":"99999999999"}]}})"),
        std::nullopt);
    // nullopt also comes from a cause with no message and from a Failure with no details at all.
    EXPECT_EQ(code(R"({"status":"Failure","details":{"causes":[{"reason":"ExitCode"}]}})"),
              std::nullopt);
    EXPECT_EQ(code(R"({"status":"Failure","message":"boom"})"), std::nullopt);
}

} // namespace
} // namespace velor::kube
