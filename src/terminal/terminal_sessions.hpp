// Local terminals: a shell on a pseudo terminal prepared for one cluster (its own kubeconfig
// copy, kubectl first on PATH, a prompt naming cluster and namespace), the table of open
// terminals with its generation and limit of 16, and their teardown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "platform/pty.hpp"
#include "preferences/record.hpp"

namespace velor::terminal {

// An unbounded queue of input chunks from the commands to the writer thread.
class InputQueue {
public:
    // False once the writer has ended.
    bool push(std::string chunk);
    // The next chunk; nothing once closed.
    std::optional<std::string> pop();
    void close();
    void writer_ended();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> chunks_;
    bool closed_ = false;
    bool writer_alive_ = true;
};

// The open terminal while its program runs; emptied when the terminal is closed.
struct ConsoleSlot {
    std::mutex mutex;
    std::shared_ptr<platform::Pty> pty;
};

struct TerminalSpawnRequest {
    std::string cluster_id;
    std::string cluster_name;
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::optional<std::string> namespace_;
    std::optional<std::filesystem::path> kubectl_folder;
    std::optional<std::string> command;
    preferences::TerminalProfile profile;
    std::string kubeconfig_yaml;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

// How output is gathered into one event: at most `max_bytes`, more taken while it follows
// within `idle_gap`, and no longer than `max_age` after the first bytes.
struct OutputBatching {
    std::size_t max_bytes;
    std::chrono::milliseconds idle_gap;
    std::chrono::milliseconds max_age;
};

// The next output of the terminal as one batch; empty at the end (see Pty::read).
std::string read_output_batch(platform::Pty& pty, const OutputBatching& batching);

// Sends one event text on the terminal's channel; false once the view is gone.
using TerminalSend = std::function<bool(const std::string& text)>;

struct TerminalSessionEntry {
    std::shared_ptr<InputQueue> input;
    std::string cluster_id;
    std::filesystem::path kubeconfig;
    std::shared_ptr<ConsoleSlot> console;
    std::shared_ptr<platform::Pty> process; // the killer
    // How long the session's processes have after SIGHUP before SIGKILL.
    std::chrono::milliseconds hangup_grace{0};
    // The start files that give bash or zsh its prompt label; empty for other shells.
    std::filesystem::path prompt_files;
};

// "[cluster|namespace]" with everything but ASCII letters, digits, "-", "_" and "." removed.
std::string terminal_prompt_label(std::string_view cluster_name,
                                  const std::optional<std::string>& namespace_);
// The program and its arguments for the profile: the user's $SHELL (else /bin/sh) for "cmd",
// pwsh for "powerShell"; a clear error when the program is not there.
Result<std::vector<std::string>> terminal_shell_command(const preferences::TerminalProfile& profile,
                                                        const std::string& label);
// WSLENV with KUBECONFIG and the extra names added as the terminal's environment needs it.
std::string terminal_wslenv(const std::optional<std::string>& current,
                            const std::vector<std::pair<std::string, std::string>>& extra);
// bin/ beside the program when it holds kubectl.
std::optional<std::filesystem::path> kubectl_bin_folder(const std::filesystem::path& resources);

class TerminalSessions {
public:
    static constexpr std::size_t limit = 16;

    // The folder of the program's own files, whose bin/ may hold kubectl; set at start-up.
    void set_program_folder(std::filesystem::path folder);
    std::filesystem::path program_folder() const;

    // Writes the kubeconfig copy into `folder` (the sessions folder) and starts the terminal.
    Result<std::uint32_t> spawn(const std::optional<std::filesystem::path>& folder,
                                TerminalSpawnRequest request, TerminalSend send);
    Status input(std::uint32_t session, std::string data);
    Status resize(std::uint32_t session, std::uint16_t cols, std::uint16_t rows);
    void stop(std::uint32_t session);
    // Raises the generation and ends every terminal.
    void end_all();
    void end_cluster(std::string_view cluster_id);
    std::size_t size() const;
    // How long a terminal's processes have after SIGHUP before SIGKILL (tests shorten it).
    void set_hangup_grace(std::chrono::milliseconds grace);
    std::chrono::milliseconds hangup_grace() const;

private:
    std::atomic<std::chrono::milliseconds> hangup_grace_{std::chrono::seconds(2)};
    mutable std::mutex mutex_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint32_t> counter_{0};
    std::map<std::uint32_t, TerminalSessionEntry> entries_;
    std::filesystem::path program_folder_;
};

// Ends one terminal taken out of the table: ends its program's whole session, stops its
// reader, closes its terminal, deletes its kubeconfig copy; never fails.
void teardown_session_entry(TerminalSessionEntry& entry);

} // namespace velor::terminal
