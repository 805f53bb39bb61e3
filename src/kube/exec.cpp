/*
 * Runs interactive exec sessions over a pod's WebSocket. open_exec_session opens the socket under
 * a connect timeout and starts a reader task that copies every socket message into a bounded frame
 * queue. It then waits briefly for the first frame, so that a program missing from the image fails
 * the start itself rather than showing as an exit. After that it starts the input and resize
 * pumps, which turn queue items into channel frames, and an output task that turns frames into
 * shell events for the view. Each task captures its own copy of the socket, and the output task
 * owns the others through OwnedTasks, so when it ends they are aborted.
 */
#include "kube/exec.hpp"
#include "common/json_read.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/utf8.hpp"
#include "kube/pod_socket.hpp"
#include "kube/runtime.hpp"
#include "runtime/select.hpp"

namespace velor::kube {

namespace asio = boost::asio;

namespace {

// The first byte of every frame names its channel and the rest is the payload; these are the
// channel numbers used in both directions.
constexpr unsigned char stdin_channel = 0;
constexpr unsigned char stdout_channel = 1;
constexpr unsigned char stderr_channel = 2;
constexpr unsigned char status_channel = 3;
constexpr unsigned char resize_channel = 4;
constexpr unsigned char close_channel = 255;
constexpr std::string_view v5_protocol = "v5.channel.k8s.io";
// Bounds how many received frames wait between the reader and the output task, so the reader stops
// taking messages while the output task is behind.
constexpr std::size_t frame_queue = 64;
// Output payloads are decoded and sent in slices of at most this many bytes. For example, a
// 40000-byte stdout payload is handed to the decoder as 16384, 16384 and 7232 bytes, giving at
// most three output events.
constexpr std::size_t read_chunk = 16384;

// Ends the tasks a session's output task owns when its frame goes away.
struct OwnedTasks {
    // The tasks are aborted in the destructor. Copying is deleted, so a copy can never abort the
    // same tasks a second time; the one instance is shared through a shared_ptr instead.
    std::vector<runtime::Task> tasks;
    OwnedTasks() = default;
    OwnedTasks(const OwnedTasks&) = delete;
    OwnedTasks& operator=(const OwnedTasks&) = delete;
    ~OwnedTasks() {
        for (const auto& task : tasks)
            task.abort();
    }
};

// Hands every message of the socket to the queue; the queue ends with the socket.
asio::awaitable<void> read_frames(net::WebSocket socket, runtime::QueueSender<std::string> frames) {
    // Stops when receive fails, when it yields no message, or when the queue refuses the frame.
    // Returning drops the sender, and that is what ends the output task's loop.
    for (;;) {
        auto message = co_await socket.receive();
        if (!message.ok() || !message.value())
            co_return;
        std::string data = std::move(message.value()->data);
        if (!co_await frames.send(std::move(data)))
            co_return;
    }
}

// Each input chunk goes out as one channel-0 frame. A failed send ends the pump at once, with no
// close frame.
asio::awaitable<void> pump_exec_input(net::WebSocket socket,
                                      runtime::QueueReceiver<std::string> input, bool v5) {
    while (auto chunk = co_await input.recv()) {
        std::string frame = channel_frame(stdin_channel, *chunk);
        auto sent = co_await socket.send_binary(std::move(frame));
        if (!sent.ok())
            co_return;
    }
    // The queue has ended normally here. v5 then sends a close-channel frame whose one-byte
    // payload 0 names the stdin channel as closed. v4 has no close channel, so nothing more is
    // sent.
    if (v5) {
        std::string end = channel_frame(close_channel, std::string(1, '\0'));
        (void)co_await socket.send_binary(std::move(end));
    }
}

// For 120 columns and 40 rows this gives channel 4 followed by {"Height":40,"Width":120}, because
// nlohmann::json orders object keys by name.
std::string size_frame(TermSize size) {
    return channel_frame(resize_channel,
                         nlohmann::json{{"Width", size.cols}, {"Height", size.rows}}.dump());
}

// With no Status read, the exit has no code and the reason "Disconnected". Otherwise the reason is
// the Status message, else its reason, else "Exited", and the code comes from exec_exit_code.
ShellEvent exit_event(const std::optional<ExecStatus>& status) {
    if (!status)
        return ShellEvent::exit(std::nullopt, "Disconnected");
    std::string reason = status->message  ? *status->message
                         : status->reason ? *status->reason
                                          : "Exited";
    return ShellEvent::exit(exec_exit_code(*status), std::move(reason));
}

struct OutputPump {
    // First, so that it goes last: the queues are closed before the tasks feeding them end.
    std::shared_ptr<OwnedTasks> owned;
    net::WebSocket socket;
    runtime::QueueReceiver<std::string> frames;
    // The frame already taken from the queue while the start waited for a first answer; handing it
    // to the pump keeps it from being lost.
    std::optional<std::string> first;
    ShellSend send;
};

// Sends unless the output task has been aborted; false when not sent.
bool send_event(const runtime::AbortToken& token, const ShellSend& send, const ShellEvent& event) {
    // The event text is built once, before the abort check and the send.
    const std::string text = write_shell_event(event);
    return token.send_unless_aborted([&] { return send(text); });
}

// One frame of output or status; false when the view has gone.
bool take_frame(const std::string& frame, common::Utf8Decoder& decoder,
                std::optional<ExecStatus>& status, const runtime::AbortToken& token,
                const ShellSend& send) {
    // An empty frame has no channel byte and is ignored. So are frames on any channel other than
    // stdout, stderr and status.
    if (frame.empty())
        return true;
    const auto channel = static_cast<unsigned char>(frame[0]);
    std::string_view payload = std::string_view(frame).substr(1);
    if (channel == stdout_channel || channel == stderr_channel) {
        // The decoder carries an incomplete UTF-8 sequence across slices and frames, so a slice
        // can yield empty text, and no event is sent for it.
        for (std::size_t at = 0; at < payload.size(); at += read_chunk) {
            auto text = decoder.decode(payload.substr(at, read_chunk));
            if (!text.empty() && !send_event(token, send, ShellEvent::output(std::move(text))))
                return false;
        }
    } else if (channel == status_channel && !payload.empty()) {
        // A status payload that does not parse as a JSON object leaves `status` unchanged; a later
        // valid Status replaces an earlier one.
        auto doc = common::peer_json_or_discarded(payload);
        if (doc.is_object())
            status = read_exec_status(doc);
    }
    return true;
}

// Terminal sizes into the socket, for as long as sizes come.
asio::awaitable<void> pump_exec_resize(net::WebSocket socket,
                                       runtime::QueueReceiver<TermSize> sizes) {
    while (auto size = co_await sizes.recv()) {
        std::string frame = size_frame(*size);
        (void)co_await socket.send_binary(std::move(frame));
    }
}

// The first frame is handled before the queue. Once the reader ends the queue, bytes still held by
// the decoder go out as a last output event, followed by the exit event. A failed send returns
// early, and the pump's end drops the OwnedTasks that abort the other tasks.
asio::awaitable<void> pump_exec_output(OutputPump pump, runtime::AbortToken token) {
    common::Utf8Decoder decoder;
    std::optional<ExecStatus> status;
    if (pump.first && !take_frame(*pump.first, decoder, status, token, pump.send))
        co_return;
    while (auto frame = co_await pump.frames.recv()) {
        if (!take_frame(*frame, decoder, status, token, pump.send))
            co_return;
    }
    if (auto rest = decoder.finish(); !rest.empty())
        if (!send_event(token, pump.send, ShellEvent::output(std::move(rest))))
            co_return;
    send_event(token, pump.send, exit_event(status));
}

// Lowercases the whole failure text first so that both phrases match in any case.
bool names_missing_program(const ClusterFailure& failure) {
    std::string text = failure.text();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("executable file not found") != std::string::npos ||
           text.find("no such file") != std::string::npos;
}

// A first answer that says the program is not in the image.
std::optional<AppError> missing_program(const std::optional<std::string>& frame) {
    // Only a status-channel frame with at least one payload byte is considered. It must be a JSON
    // object whose status is not "Success".
    if (!frame || frame->size() < 2 || static_cast<unsigned char>((*frame)[0]) != status_channel)
        return std::nullopt;
    auto doc = common::peer_json_or_discarded(std::string_view(*frame).substr(1));
    if (!doc.is_object() || doc.value("status", "") == "Success")
        return std::nullopt;
    // The frame's reason and message are wrapped in a failure with code 500 so that the same text
    // check and error wording serve both the start path and a failed connect.
    auto failure =
        ClusterFailure::from_status({500, doc.value("reason", ""), doc.value("message", "")});
    if (!names_missing_program(failure))
        return std::nullopt;
    return exec_error_text(failure);
}

QueryParams exec_query(const ExecRequest& request) {
    // stdout and a TTY are requested and stderr is not. Each command word becomes its own repeated
    // "command" parameter, in order; for example, {"sh", "-c", "ls"} gives command=sh, command=-c,
    // command=ls.
    QueryParams query{{"container", request.container},
                      {"stdin", "true"},
                      {"stdout", "true"},
                      {"stderr", "false"},
                      {"tty", "true"}};
    for (const auto& word : request.command)
        query.emplace_back("command", word);
    return query;
}

PodSocketRequest exec_socket_request(const ExecRequest& request, const ExecTimings& timings,
                                     std::chrono::milliseconds ping_interval) {
    // The subprotocols are offered v5 first, then v4; the server's choice later decides whether a
    // close frame is sent.
    return {resource_path("", "v1", "pods", request.namespace_, request.pod, "exec"),
            exec_query(request),
            {std::string(v5_protocol), "v4.channel.k8s.io"},
            timings.connect,
            ping_interval};
}

AppError not_answered() {
    return AppError::make(ErrorCode::timeout, "The cluster did not answer in time.");
}

AppError shell_ended() {
    return AppError::make(ErrorCode::not_found, "This shell has ended.");
}

} // namespace

// "bash" and "sh" run as given. Any other word, "auto" included, runs /bin/sh with a script that
// execs bash when the container has it and sh otherwise.
std::vector<std::string> exec_shell_command(std::string_view shell) {
    if (shell == "bash")
        return {"bash"};
    if (shell == "sh")
        return {"sh"};
    return {"/bin/sh", "-c",
            "if command -v bash >/dev/null 2>&1; then exec bash; else exec sh; fi"};
}

ExecStatus read_exec_status(const nlohmann::json& doc) {
    ExecStatus status;
    // A key that is missing or not a string reads as absent, so a malformed Status yields empty
    // fields rather than an error.
    auto text = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    // A missing status becomes "", which exec_exit_code treats as not "Success".
    status.status = text(doc, "status").value_or("");
    status.message = text(doc, "message");
    status.reason = text(doc, "reason");
    if (auto details = doc.find("details"); details != doc.end() && details->is_object()) {
        // Only object entries of details.causes are read; other entries are skipped.
        if (auto causes = details->find("causes"); causes != details->end() && causes->is_array())
            for (const auto& cause : *causes)
                if (cause.is_object())
                    status.causes.push_back({text(cause, "reason"), text(cause, "message")});
    }
    return status;
}

std::optional<std::int32_t> exec_exit_code(const ExecStatus& status) {
    if (status.status == "Success")
        return 0;
    // Only the first ExitCode cause is read; it decides the result whether or not its message
    // parses. For example, "7" and "+7" give 7, "-3" gives -3, while "+-3", "+", "", "12x" and
    // numbers outside 32 bits give nothing.
    for (const auto& cause : status.causes) {
        if (cause.reason != "ExitCode")
            continue;
        if (!cause.message || cause.message->empty())
            return std::nullopt;
        std::string_view digits = *cause.message;
        if (digits.front() == '+')
            digits.remove_prefix(1);
        std::int32_t code = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
            (digits.front() == '-' && cause.message->front() == '+'))
            return std::nullopt;
        return code;
    }
    return std::nullopt;
}

AppError exec_error_text(const ClusterFailure& failure) {
    if (names_missing_program(failure))
        return AppError::make(ErrorCode::not_found, "This shell is not in the container image.")
            .with_hint("Choose another shell (sh is in most images; distroless images have none).");
    return classify_cluster_error(failure);
}

asio::awaitable<Result<std::uint32_t>>
open_exec_session(ClusterRuntime& runtime, const KubeClient& client, ExecRequest request,
                  ShellSend send, asio::any_io_executor executor, ExecTimings timings) {
    const auto size = raise_size(request.cols, request.rows);
    auto& shells = runtime.shells();
    // check_capacity fails the start before any connection is made. The generation it returns must
    // be given back to register_session.
    VELOR_CO_TRY(const auto generation, shells.check_capacity());

    auto socket_request = exec_socket_request(request, timings, runtime.stream_ping_interval());
    // with_timeout yields an empty optional when connect runs out, and the inner result otherwise.
    auto opened = co_await runtime::with_timeout(open_pod_socket(client, std::move(socket_request)),
                                                 timings.connect, runtime::system_clock());
    if (!opened)
        co_return not_answered();
    if (!opened->ok())
        co_return exec_error_text(opened->error());
    auto socket = std::move(*opened).value();
    // Only v5 gets the stdin close frame.
    const bool v5 = socket.subprotocol() == v5_protocol;

    // The reader starts before the first-answer wait, because that wait reads from its queue. If
    // the start returns early below, this frame holds the only reference to `owned`, so the reader
    // is aborted.
    auto owned = std::make_shared<OwnedTasks>();
    auto [frames_tx, frames_rx] = runtime::bounded_queue<std::string>(frame_queue);
    owned->tasks.push_back(
        runtime::Task::spawn(executor, [socket, frames = std::move(frames_tx)]() mutable {
            return read_frames(std::move(socket), std::move(frames));
        }));
    // A timeout or an ended queue leaves no first frame, and the session still opens.
    auto first = co_await runtime::with_timeout(frames_rx.recv(), timings.first_answer,
                                                runtime::system_clock());
    std::optional<std::string> first_frame = first ? std::move(*first) : std::nullopt;
    if (auto missing = missing_program(first_frame))
        co_return *missing;

    auto [input_tx, input_rx] = runtime::bounded_queue<std::string>(ShellSessions::input_capacity);
    auto [resize_tx, resize_rx] = runtime::bounded_queue<TermSize>(ShellSessions::resize_capacity);
    (void)resize_tx.try_send(size);
    owned->tasks.push_back(
        runtime::Task::spawn(executor, [socket, input = std::move(input_rx), v5]() mutable {
            return pump_exec_input(std::move(socket), std::move(input), v5);
        }));
    owned->tasks.push_back(
        runtime::Task::spawn(executor, [socket, sizes = std::move(resize_rx)]() mutable {
            return pump_exec_resize(std::move(socket), std::move(sizes));
        }));
    OutputPump pump{owned, socket, std::move(frames_rx), std::move(first_frame), std::move(send)};
    // Dropping this frame's reference leaves the output task's pump as the only owner, so the
    // other three tasks live exactly as long as the output task.
    owned.reset();
    ShellSessionEntry entry;
    entry.cluster_id = request.cluster_id;
    entry.input = std::move(input_tx);
    entry.resize = std::move(resize_tx);
    entry.output_task =
        runtime::Task::spawn(executor, [pump = std::move(pump)](runtime::AbortToken token) mutable {
            return pump_exec_output(std::move(pump), std::move(token));
        });
    co_return shells.register_session(generation, std::move(entry));
}

// An unknown session, or a queue that no longer takes input, both read to the caller as an ended
// shell.
asio::awaitable<Status> send_exec_input(ClusterRuntime& runtime, std::uint32_t session,
                                        std::string data) {
    VELOR_CO_CHECK(check_input_size(data));
    auto sender = runtime.shells().input_sender(session);
    if (!sender || !co_await sender->send(std::move(data)))
        co_return shell_ended();
    co_return ok_status();
}

asio::awaitable<Status> send_exec_resize(ClusterRuntime& runtime, std::uint32_t session,
                                         std::uint16_t cols, std::uint16_t rows) {
    // Only an unknown session fails; whether the size reaches the queue is not reported.
    auto sender = runtime.shells().resize_sender(session);
    if (!sender)
        co_return shell_ended();
    (void)co_await sender->send(raise_size(cols, rows));
    co_return ok_status();
}

} // namespace velor::kube
