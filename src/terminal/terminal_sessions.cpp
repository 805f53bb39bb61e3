/*
 * Starts and tracks local terminals. spawn picks the program from the profile, writes a kubeconfig
 * copy and any shell start files under a random name in the sessions folder, starts a pseudo
 * terminal, runs three detached threads (a writer fed by an InputQueue, a reader sending batched
 * output events, and a waiter that sends the exit event and cleans up) and then registers the
 * entry under a new id. input and resize find the entry under the table lock and act on its shared
 * objects outside it; stop, end_all and end_cluster take entries out under the lock and tear them
 * down after releasing it.
 */
#include "terminal/terminal_sessions.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/files.hpp"
#include "common/map_take.hpp"
#include "common/utf8.hpp"
#include "kube/shell_sessions.hpp"
#include "runtime/random.hpp"

namespace velor::terminal {

namespace fs = std::filesystem;

namespace {

// One output event carries what the program writes in a burst: reads go on while more follows
// within the idle gap, up to the size and age limits, so a flood of small writes crosses the
// page bridge as a few large events while a keystroke's echo still goes out at once.
constexpr std::size_t read_chunk = 16384;
// Reads are at most 16384 bytes; an event holds at most 65536 bytes, waits at most 3 ms for each
// further read, and is sent no later than 16 ms after its first bytes. A 100 KiB flood therefore
// leaves as events of up to 65536 bytes each.
constexpr OutputBatching output_batching{65536, std::chrono::milliseconds(3),
                                         std::chrono::milliseconds(16)};

// Used both for an unknown session id and for a terminal whose writer has already ended.
AppError terminal_ended() {
    return AppError::make(ErrorCode::not_found, "This terminal has ended.");
}

AppError not_started(std::string detail) {
    return AppError::make(ErrorCode::internal, "The terminal could not be started.")
        .with_detail(std::move(detail));
}

// Quotes, spaces and slashes are dropped, so the label cannot end the quoted strings it is placed
// into; "my cluster/1" becomes "mycluster1".
std::string keep_label_chars(std::string_view text) {
    std::string out;
    for (unsigned char c : text)
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
            out.push_back(static_cast<char>(c));
    return out;
}

// Keeps empty parts: "a::b" gives {"a", "", "b"} and an empty text gives {""}. At npos the length
// overflows, but substr clamps it to the rest.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        parts.emplace_back(text.substr(start, at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// An unset variable gives nothing; a variable set to an empty value gives "".
std::optional<std::string> environment(const char* name) {
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

// The environment of the program, in the order it is set.
std::vector<std::pair<std::string, std::string>>
terminal_environment(const TerminalSpawnRequest& request, const fs::path& kubeconfig,
                     const std::string& label) {
    std::vector<std::pair<std::string, std::string>> env{
        {"KUBECONFIG", kubeconfig.string()},
        {"WSLENV", terminal_wslenv(environment("WSLENV"), request.extra_env)}};
    env.insert(env.end(), request.extra_env.begin(), request.extra_env.end());
    env.emplace_back("PROMPT", label + " $P$G");
    env.emplace_back("VELOR_CLUSTER", request.cluster_name);
    if (request.kubectl_folder) {
        auto path = environment("PATH");
        // The kubectl folder is put in front of the inherited PATH, for example
        // "/opt/x/bin:/usr/bin"; if PATH is unset, only the folder is used.
        env.emplace_back("PATH",
                         request.kubectl_folder->string() + (path ? ":" + *path : std::string()));
    }
    return env;
}

// What a bash or zsh needs to show the label before its own prompt: a start file of ours in
// the sessions folder that reads the user's own start files first and then prefixes the
// prompt, so the user's files stay as they are.
struct ShellPrompt {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    fs::path files; // removed with the terminal; empty for other shells
};

Result<ShellPrompt> prepare_shell_prompt(const std::string& shell, const std::string& label,
                                         const fs::path& folder, const std::string& name) {
    common::AtomicWriteOptions owner_only;
    owner_only.access = common::FileAccess::owner_only;
    // Only the file name is compared, so "/usr/local/bin/bash" and "bash" are both prepared.
    const auto program = fs::path(shell).filename().string();
    ShellPrompt prompt;
    if (program == "bash") {
        // --rcfile makes an interactive bash read this file in place of ~/.bashrc; the file reads
        // the system and user files itself, then prefixes PS1.
        prompt.files = folder / (name + ".bashrc");
        prompt.args = {"--rcfile", prompt.files.string()};
        VELOR_CHECK(common::write_file_atomic(prompt.files,
                                              "[ -f /etc/bash.bashrc ] && . /etc/bash.bashrc\n"
                                              "[ -f \"$HOME/.bashrc\" ] && . \"$HOME/.bashrc\"\n"
                                              "PS1='" +
                                                  label + " '\"$PS1\"\n",
                                              owner_only));
    } else if (program == "zsh") {
        // For zsh, the path is a folder that becomes ZDOTDIR. Its .zshenv switches back to the
        // user's folder just long enough to read the user's .zshenv, so zsh still goes on to read
        // our .zshrc.
        prompt.files = folder / (name + ".zsh");
        VELOR_CHECK(common::create_folders(prompt.files, common::FileAccess::owner_only));
        // The shell expands this to VELOR_USER_ZDOTDIR, or to HOME when that is unset or empty.
        const std::string user_folder = "${VELOR_USER_ZDOTDIR:-$HOME}";
        VELOR_CHECK(common::write_file_atomic(
            prompt.files / ".zshenv",
            // zsh's own default, in place of the cmd-style PROMPT of the environment
            "PROMPT='%m%# '\n"
            "_velor_zdotdir=\"$ZDOTDIR\"; ZDOTDIR=\"" +
                user_folder +
                "\"\n"
                "[ -f \"$ZDOTDIR/.zshenv\" ] && . \"$ZDOTDIR/.zshenv\"\n"
                "ZDOTDIR=\"$_velor_zdotdir\"; unset _velor_zdotdir\n",
            owner_only));
        VELOR_CHECK(
            common::write_file_atomic(prompt.files / ".zshrc",
                                      "ZDOTDIR=\"" + user_folder +
                                          "\"; unset VELOR_USER_ZDOTDIR\n"
                                          "[ -f \"$ZDOTDIR/.zshrc\" ] && . \"$ZDOTDIR/.zshrc\"\n"
                                          "PROMPT='" +
                                          label + " '\"$PROMPT\"\n",
                                      owner_only));
        // The user's own ZDOTDIR if one is set, else HOME, else empty.
        auto user = environment("ZDOTDIR");
        prompt.env = {{"ZDOTDIR", prompt.files.string()},
                      {"VELOR_USER_ZDOTDIR", user ? *user : environment("HOME").value_or("")}};
    }
    // Other shells get no arguments, no environment and an empty path, so teardown removes only
    // the kubeconfig.
    return prompt;
}

// Errors are ignored because both the waiter thread and teardown call this, and whichever runs
// second finds nothing left.
void remove_terminal_files(const fs::path& kubeconfig, const fs::path& prompt_files) {
    std::error_code ignored;
    fs::remove(kubeconfig, ignored);
    if (!prompt_files.empty())
        fs::remove_all(prompt_files, ignored);
}

// The three threads of a terminal; each holds what it needs and ends by itself. The exit event
// is sent after the reader has ended, so no output follows it.
void start_threads(const std::shared_ptr<platform::Pty>& pty,
                   const std::shared_ptr<InputQueue>& input,
                   const std::shared_ptr<ConsoleSlot>& slot, const fs::path& kubeconfig,
                   const fs::path& prompt_files, const TerminalSend& send) {
    // The writer stops when pop gives nothing, which happens only after close and once the queue
    // is drained, or when a write fails. writer_ended then makes every later push fail.
    std::thread([pty, input] {
        while (auto chunk = input->pop())
            if (!pty->write_all(*chunk))
                break;
        input->writer_ended();
    }).detach();
    // Lets the waiter hold the exit event back until the reader has sent its last output.
    auto reader_done = std::make_shared<std::promise<void>>();
    std::thread([pty, send, reader_done] {
        // One decoder serves the whole stream, so its state carries from one batch to the next.
        common::Utf8Decoder decoder;
        for (;;) {
            auto bytes = read_output_batch(*pty, output_batching);
            if (bytes.empty())
                break;
            auto text = decoder.decode(bytes);
            // Nothing is sent when decoding gives no text; a failed send, meaning the view is
            // gone, stops the reader.
            if (!text.empty() && !send(kube::write_shell_event(kube::ShellEvent::output(text))))
                break;
        }
        reader_done->set_value();
    }).detach();
    std::thread([pty, input, slot, kubeconfig, prompt_files, send,
                 reader = reader_done->get_future()] {
        auto code = pty->wait();
        // A background job may keep the terminal open: the reader takes what is on its way,
        // then ends.
        pty->drain_and_stop_reading();
        reader.wait();
        // Sent even if the view is gone; the result is not checked.
        send(kube::write_shell_event(kube::ShellEvent::exit(code, "Exited")));
        {
            // After the reset, resize finds no terminal and does nothing.
            std::lock_guard lock(slot->mutex);
            slot->pty.reset();
        }
        input->close(); // the writer ends with the terminal
        remove_terminal_files(kubeconfig, prompt_files);
    }).detach();
}

} // namespace

// The first read blocks as Pty::read does. Later reads each wait at most min(idle_gap, time left
// before max_age). With the defaults, a 16384-byte first read may grow to 65536 bytes, but only
// while each further read arrives within 3 ms and under 16 ms have passed.
std::string read_output_batch(platform::Pty& pty, const OutputBatching& batching) {
    auto batch = pty.read(std::min(read_chunk, batching.max_bytes));
    if (batch.empty())
        return batch;
    const auto deadline = std::chrono::steady_clock::now() + batching.max_age;
    while (batch.size() < batching.max_bytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        auto more = pty.read_within(std::min(read_chunk, batching.max_bytes - batch.size()),
                                    std::min(batching.idle_gap, left));
        if (!more || more->empty())
            break; // the end comes with the next read, after this batch is sent
        batch += *more;
    }
    return batch;
}

// Refused after close or once the writer has ended, so input for a finished terminal is reported
// as ended.
bool InputQueue::push(std::string chunk) {
    std::lock_guard lock(mutex_);
    if (!writer_alive_ || closed_)
        return false;
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
    return true;
}

// Chunks still queued at close are handed out before nothing is returned.
std::optional<std::string> InputQueue::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !chunks_.empty(); });
    if (chunks_.empty())
        return std::nullopt;
    auto chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
}

void InputQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
}

void InputQueue::writer_ended() {
    std::lock_guard lock(mutex_);
    writer_alive_ = false;
}

// ("prod east", none) gives "[prodeast|default]".
std::string terminal_prompt_label(std::string_view cluster_name,
                                  const std::optional<std::string>& namespace_) {
    return "[" + keep_label_chars(cluster_name) + "|" +
           keep_label_chars(namespace_ ? *namespace_ : "default") + "]";
}

Result<std::vector<std::string>> terminal_shell_command(const preferences::TerminalProfile& profile,
                                                        const std::string& label) {
    // A SHELL set to an empty value also falls back to /bin/sh; the label is not used for this
    // profile.
    if (std::holds_alternative<preferences::CmdProfile>(profile)) {
        auto shell = environment("SHELL");
        return std::vector<std::string>{shell && !shell->empty() ? *shell : "/bin/sh"};
    }
    if (std::holds_alternative<preferences::PowerShellProfile>(profile)) {
        if (!platform::find_program("pwsh"))
            return AppError::make(ErrorCode::not_found, "PowerShell is not installed.")
                .with_hint("Install pwsh, or choose another terminal profile.");
        // -NoExit keeps pwsh open after -Command defines the prompt function.
        return std::vector<std::string>{"pwsh", "-NoLogo", "-NoExit", "-Command",
                                        "function prompt { \"" + label + " PS $($PWD.Path)> \" }"};
    }
    // Any other profile, which is WSL, always fails here.
    return AppError::make(ErrorCode::not_found, "This WSL distro is not installed.")
        .with_detail(std::get<preferences::WslProfile>(profile).distro);
}

// Without a current value the result is "KUBECONFIG/p". "FOO:KUBECONFIG/u" stays unchanged, and an
// extra name "TOKEN" adds ":TOKEN" unless "TOKEN" or "TOKEN/..." is already listed. The value is
// split again for each name, so a repeated name is added once.
std::string terminal_wslenv(const std::optional<std::string>& current,
                            const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string value;
    if (!current || current->empty()) {
        value = "KUBECONFIG/p";
    } else {
        value = *current;
        auto parts = split(value, ':');
        if (std::none_of(parts.begin(), parts.end(),
                         [](const std::string& p) { return p.starts_with("KUBECONFIG"); }))
            value += ":KUBECONFIG/p";
    }
    for (const auto& [name, unused] : extra) {
        auto parts = split(value, ':');
        if (std::none_of(parts.begin(), parts.end(), [&](const std::string& p) {
                return p == name || p.starts_with(name + "/");
            }))
            value += ":" + name;
    }
    return value;
}

std::optional<fs::path> kubectl_bin_folder(const fs::path& resources) {
    // An empty resources path gives nothing rather than a relative "bin".
    if (resources.empty())
        return std::nullopt;
    auto folder = resources / "bin";
    std::error_code ec;
    if (fs::is_regular_file(folder / "kubectl", ec))
        return folder;
    return std::nullopt;
}

void TerminalSessions::set_program_folder(fs::path folder) {
    std::lock_guard lock(mutex_);
    program_folder_ = std::move(folder);
}

fs::path TerminalSessions::program_folder() const {
    std::lock_guard lock(mutex_);
    return program_folder_;
}

Result<std::uint32_t> TerminalSessions::spawn(const std::optional<fs::path>& folder,
                                              TerminalSpawnRequest request, TerminalSend send) {
    // Read before any work: if end_all raises the generation during spawn, the new terminal is
    // torn down instead of being registered.
    const auto generation = generation_.load();
    {
        std::lock_guard lock(mutex_);
        // Checked before any file is written; the lock is not held for the rest of spawn.
        if (entries_.size() >= limit)
            return AppError::make(ErrorCode::invalid_input, "Too many terminals are open.")
                .with_hint("Close some terminal tabs.");
    }
    if (!folder)
        return internal_error("terminal folder not set");
    const auto label = terminal_prompt_label(request.cluster_name, request.namespace_);
    VELOR_TRY(auto words, terminal_shell_command(request.profile, label));
    auto prepare_failed = [](const AppError& error) {
        return AppError::make(ErrorCode::io, "The terminal could not be prepared.")
            .with_detail(error.detail().value_or(error.message()));
    };
    if (auto made = common::create_folders(*folder, common::FileAccess::owner_only); !made.ok())
        return prepare_failed(made.error());
    // A random name per terminal keeps the files of concurrent terminals apart.
    VELOR_TRY(auto name, runtime::os_random().uuid_v4());
    const auto kubeconfig = *folder / (name + ".yaml");
    common::AtomicWriteOptions owner_only;
    owner_only.access = common::FileAccess::owner_only;
    if (auto written = common::write_file_atomic(kubeconfig, request.kubeconfig_yaml, owner_only);
        !written.ok())
        return prepare_failed(written.error());

    // words is never empty on success, so front() is the program.
    auto prompt = prepare_shell_prompt(words.front(), label, *folder, name);
    if (!prompt.ok()) {
        // Only the kubeconfig copy exists at this point.
        remove_terminal_files(kubeconfig, fs::path());
        return prepare_failed(prompt.error());
    }
    platform::PtyCommand command;
    command.program = words.front();
    // The profile's arguments come first, then any prompt arguments such as bash's --rcfile.
    command.args.assign(words.begin() + 1, words.end());
    command.args.insert(command.args.end(), prompt->args.begin(), prompt->args.end());
    command.env = terminal_environment(request, kubeconfig, label);
    command.env.insert(command.env.end(), prompt->env.begin(), prompt->env.end());
    // Without HOME the working folder is left to the Pty default.
    if (auto home = environment("HOME"))
        command.working_folder = fs::path(*home);
    command.cols = request.cols;
    command.rows = request.rows;
    auto pty = platform::Pty::start(command);
    if (!pty.ok()) {
        remove_terminal_files(kubeconfig, prompt->files);
        return not_started(pty.error().detail().value_or(pty.error().message()));
    }
    auto slot = std::make_shared<ConsoleSlot>();
    slot->pty = *pty;
    auto input = std::make_shared<InputQueue>();
    // The threads run before the entry is registered; if registration fails,
    // teardown_session_entry below stops them.
    start_threads(*pty, input, slot, kubeconfig, prompt->files, send);

    TerminalSessionEntry entry{input, request.cluster_id, kubeconfig,   slot,
                               *pty,  hangup_grace(),     prompt->files};
    {
        std::lock_guard lock(mutex_);
        if (generation_.load() == generation) {
            // Ids start at 1 and come from a counter, never reused while it does not wrap.
            const auto id = ++counter_;
            entries_.emplace(id, std::move(entry));
            return id;
        }
    }
    teardown_session_entry(entry);
    return AppError::make(ErrorCode::not_found, "The view that opened this terminal is gone.");
}

Status TerminalSessions::input(std::uint32_t session, std::string data) {
    // Oversized input is rejected before any lookup.
    VELOR_CHECK(kube::check_input_size(data));
    std::shared_ptr<InputQueue> queue;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(session);
        if (it == entries_.end())
            return terminal_ended();
        // The queue is copied out so the push happens outside the table lock.
        queue = it->second.input;
    }
    if (!queue->push(std::move(data)))
        return terminal_ended();
    return ok_status();
}

Status TerminalSessions::resize(std::uint32_t session, std::uint16_t cols, std::uint16_t rows) {
    std::shared_ptr<ConsoleSlot> slot;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(session);
        if (it == entries_.end())
            return terminal_ended();
        slot = it->second.console;
    }
    // The slot lock orders this against the waiter thread's reset.
    std::lock_guard lock(slot->mutex);
    // The program has already ended; resizing is quietly accepted.
    if (!slot->pty)
        return ok_status();
    if (auto resized = slot->pty->resize(cols, rows); !resized.ok())
        return not_started(resized.error().detail().value_or(""));
    return ok_status();
}

void TerminalSessions::stop(std::uint32_t session) {
    std::optional<TerminalSessionEntry> taken;
    {
        std::lock_guard lock(mutex_);
        // The entry is taken out under the lock, and teardown runs after the lock is released.
        taken = common::take_entry(entries_, session);
    }
    if (taken)
        teardown_session_entry(*taken);
}

void TerminalSessions::end_all() {
    // Raised before the table is emptied, so a spawn already in progress discards its terminal
    // instead of adding it.
    ++generation_;
    std::map<std::uint32_t, TerminalSessionEntry> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(entries_);
    }
    for (auto& [id, entry] : taken)
        teardown_session_entry(entry);
}

void TerminalSessions::end_cluster(std::string_view cluster_id) {
    std::vector<TerminalSessionEntry> taken;
    {
        std::lock_guard lock(mutex_);
        taken = common::take_entries_if(entries_, [&](const TerminalSessionEntry& entry) {
            return entry.cluster_id == cluster_id;
        });
    }
    for (auto& entry : taken)
        teardown_session_entry(entry);
}

std::size_t TerminalSessions::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void TerminalSessions::set_hangup_grace(std::chrono::milliseconds grace) {
    // Entries copy the grace at spawn, so a change applies only to terminals started afterwards.
    hangup_grace_ = grace;
}

std::chrono::milliseconds TerminalSessions::hangup_grace() const {
    return hangup_grace_.load();
}

void teardown_session_entry(TerminalSessionEntry& entry) {
    // The program's session is ended before reading stops, then the slot is cleared, the files are
    // removed and the input is closed, which ends the writer.
    if (entry.process) {
        entry.process->end_session(entry.hangup_grace);
        entry.process->stop_reading();
    }
    if (entry.console) {
        std::lock_guard lock(entry.console->mutex);
        entry.console->pty.reset();
    }
    remove_terminal_files(entry.kubeconfig, entry.prompt_files);
    if (entry.input)
        entry.input->close();
    // Clears the pointers and paths, so a second teardown of the same entry finds nothing left to
    // do.
    entry = {};
}

} // namespace velor::terminal
