// Exec sessions: an interactive process in a container over the exec subresource's WebSocket
// channel protocol (v5, else v4): standard input on channel 0, output on 1, the final Status
// on 3, terminal sizes on 4, and with v5 the end of input on 255. Node shells open theirs here
// too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "kube/shell_sessions.hpp"

namespace velor::kube {

class ClusterRuntime;

// The command of an ExecShell word ("auto", "bash", "sh").
std::vector<std::string> exec_shell_command(std::string_view shell);

// The final Status of the remote process, as far as the exit is read from it.
struct ExecStatus {
    struct Cause {
        std::optional<std::string> reason;
        std::optional<std::string> message;
    };
    std::string status;
    std::optional<std::string> message;
    std::optional<std::string> reason;
    std::vector<Cause> causes;
};
ExecStatus read_exec_status(const nlohmann::json& doc);
// 0 for "Success", else the first ExitCode cause's number, else nothing.
std::optional<std::int32_t> exec_exit_code(const ExecStatus& status);
// The failure of an exec request as the user's error.
AppError exec_error_text(const ClusterFailure& failure);

// Sends one event text on the session's channel; false once the view is gone.
using ShellSend = std::function<bool(const std::string& text)>;

struct ExecRequest {
    std::string cluster_id;
    std::string namespace_;
    std::string pod;
    std::string container;
    std::vector<std::string> command;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

struct ExecTimings {
    std::chrono::milliseconds connect{25000};
    // How long the start waits for the first answer, so that a program missing from the
    // image is reported as the start's failure rather than as an exit.
    std::chrono::milliseconds first_answer{1000};
};

// Opens the session, starts its tasks and enters it in the runtime's shell table.
boost::asio::awaitable<Result<std::uint32_t>>
open_exec_session(ClusterRuntime& runtime, const KubeClient& client, ExecRequest request,
                  ShellSend send, boost::asio::any_io_executor executor, ExecTimings timings = {});

// exec_input, exec_resize and exec_stop on the runtime's shell table.
boost::asio::awaitable<Status> send_exec_input(ClusterRuntime& runtime, std::uint32_t session,
                                               std::string data);
boost::asio::awaitable<Status> send_exec_resize(ClusterRuntime& runtime, std::uint32_t session,
                                                std::uint16_t cols, std::uint16_t rows);

} // namespace velor::kube
