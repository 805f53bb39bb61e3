// Running exec credential plugins: a program with arguments (never through a shell), its own
// environment additions, a time-out, stdout and stderr captured.
#include "kube/auth.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/json_read.hpp"
#include "common/rfc3339.hpp"
#include "common/spawn_actions.hpp"

// The process environment, copied into the login shell's environment and the base of each
// plugin's.
extern char** environ;

namespace velor::kube {

namespace fs = std::filesystem;

namespace {

// `exit_code` stays -1 when the child did not exit normally, for example after the SIGKILL on
// time-out or overflow.
struct ProgramOutput {
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
    std::string_view overflowed; // "standard output" or "standard error" when one was too long
};

// A credential is a few kilobytes; more is a broken or hostile plugin, which is stopped.
constexpr std::size_t max_plugin_stdout = 1u << 20;
// 1 MiB of stdout and 64 KiB of stderr; the check below stops the plugin on the first read that
// goes past either limit.
constexpr std::size_t max_plugin_stderr = 64u << 10;

// None only when the pipes cannot be made or the spawn fails; every started child yields an
// output. Stdin is /dev/null, so a plugin that prompts reads end-of-file instead of waiting.
std::optional<ProgramOutput> run_program(const std::string& path,
                                         const std::vector<std::string>& argv,
                                         const std::vector<std::string>& env,
                                         std::chrono::milliseconds timeout) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return std::nullopt;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    common::close_descriptors_above_stderr(&actions);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write ends at once. Otherwise `read` would never see end-of-file after
    // the child exits, and the loop would run until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return std::nullopt;
    }
    ProgramOutput output;
    // One deadline for the whole run, not per read; each poll waits only for the time still left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            output.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // On EINTR the loop goes round again and recomputes the remaining time.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are included so that a closed pipe is read once more, returns 0
            // and is closed below.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const auto n = read(fds[i].fd, buffer, sizeof buffer);
            // A read of 0 (end-of-file) or an error closes that pipe; the loop ends when both are
            // closed.
            if (n > 0) {
                auto& text = i == 0 ? output.out : output.err;
                text.append(buffer, static_cast<std::size_t>(n));
                // Checked after appending, so 1 MiB plus one byte on stdout trips it, with the
                // surplus already buffered.
                if (text.size() > (i == 0 ? max_plugin_stdout : max_plugin_stderr)) {
                    output.overflowed = i == 0 ? "standard output" : "standard error";
                    kill(pid, SIGKILL);
                    // Ends the while loop as well as this for loop; the pipes are closed and the
                    // killed child reaped below.
                    open_fds = 0;
                    break;
                }
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    // Reaps the child on every path, including after SIGKILL, so no zombie is left.
    waitpid(pid, &status, 0);
    output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// Walks the colon-separated list, skipping empty entries, so "" never means the current directory.
// `start <= size` also visits the last entry. For "/a::/b", it checks /a/cmd and then /b/cmd, and
// the first executable wins.
std::optional<fs::path> find_on(std::string_view path_list, const std::string& command) {
    std::size_t start = 0;
    while (start <= path_list.size()) {
        auto end = path_list.find(':', start);
        if (end == std::string_view::npos)
            end = path_list.size();
        const auto dir = path_list.substr(start, end - start);
        if (!dir.empty()) {
            const auto candidate = fs::path(std::string(dir)) / command;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The PATH a terminal would have: a program started from the desktop gets a short one. Read
// once per login shell.
std::string read_login_shell_path(const std::string& shell) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // An interactive login shell with the process's environment, so profile files can set PATH. A
    // failure, a non-zero exit or more than 5 s yields "".
    auto output =
        run_program(shell, {shell, "-lic", "printf '%s' \"$PATH\""}, env, std::chrono::seconds(5));
    if (!output || output->timed_out || output->exit_code != 0)
        return std::string();
    auto text = output->out;
    // The printf adds no newline, so PATH is the last line: "Welcome\n/usr/bin:/bin" gives
    // "/usr/bin:/bin".
    if (auto nl = text.rfind('\n'); nl != std::string::npos)
        text = text.substr(nl + 1); // noise a profile printed comes first
    return text;
}

// Cached per SHELL value. A failed read is cached too as "", so a broken shell is not rerun, and
// an empty or unset SHELL gives "".
std::string login_shell_path() {
    static std::mutex mutex;
    static std::map<std::string, std::string> by_shell;
    const char* shell = std::getenv("SHELL");
    if (!shell || !*shell)
        return std::string();
    std::lock_guard lock(mutex); // held while the shell runs, so it runs once
    auto [it, inserted] = by_shell.try_emplace(shell);
    if (inserted)
        it->second = read_login_shell_path(shell);
    return it->second;
}

// A command containing '/' is used as written, relative to the working directory, without any
// search. Otherwise the process PATH comes first and then the login shell's PATH.
std::optional<fs::path> resolve_command(const std::string& command) {
    if (command.find('/') != std::string::npos)
        return access(command.c_str(), X_OK) == 0 ? std::optional(fs::path(command)) : std::nullopt;
    if (const char* path = std::getenv("PATH"))
        if (auto found = find_on(path, command))
            return found;
    return find_on(login_shell_path(), command);
}

// Inherits the process environment except names set in the config and any KUBERNETES_EXEC_INFO. It
// then adds the config's pairs in order and a fresh KUBERNETES_EXEC_INFO built from the configured
// apiVersion. An inherited entry without '=' is matched by its whole text.
std::vector<std::string> plugin_environment(const ExecConfig& config) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        const bool overridden = std::any_of(config.env.begin(), config.env.end(),
                                            [&](const auto& kv) { return kv.first == name; });
        if (!overridden && name != "KUBERNETES_EXEC_INFO")
            env.emplace_back(entry);
    }
    for (const auto& [name, value] : config.env)
        env.push_back(name + "=" + value);
    // `interactive` is false because the plugin's stdin is /dev/null and nobody can answer a
    // prompt.
    nlohmann::json info = {{"apiVersion", config.api_version},
                           {"kind", "ExecCredential"},
                           {"spec", {{"interactive", false}}}};
    env.push_back("KUBERNETES_EXEC_INFO=" + info.dump());
    return env;
}

} // namespace

// Reads only `status`, where empty strings count as absent. A credential is rejected unless
// certificate and key come together and it has a token or a certificate.
KubeResult<ExecCredential> parse_exec_credential(std::string_view text) {
    const auto doc = common::peer_json_or_discarded(text);
    if (doc.is_discarded() || !doc.is_object())
        return ClusterFailure::plugin_failure("exec plugin printed no ExecCredential JSON");
    const auto status = doc.find("status");
    if (status == doc.end() || !status->is_object())
        return ClusterFailure::plugin_failure("exec plugin credential has no status");
    ExecCredential credential;
    auto text_member = [&](const char* key) -> std::optional<std::string> {
        auto it = status->find(key);
        if (it != status->end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
        return std::nullopt;
    };
    credential.token = text_member("token");
    credential.client_certificate_data = text_member("clientCertificateData");
    credential.client_key_data = text_member("clientKeyData");
    if (auto expiry = text_member("expirationTimestamp")) {
        auto parsed = common::parse_rfc3339(*expiry);
        if (!parsed)
            return ClusterFailure::plugin_failure("exec plugin credential has a bad "
                                                  "expirationTimestamp: " +
                                                  *expiry);
        // Only the whole seconds of the parsed expiry are kept.
        credential.expires = runtime::WallTime(std::chrono::seconds(parsed->seconds));
    }
    if (credential.client_certificate_data.has_value() != credential.client_key_data.has_value())
        return ClusterFailure::plugin_failure("exec plugin credential has a client certificate "
                                              "without its key, or a key without a certificate");
    if (!credential.token && !credential.client_certificate_data)
        return ClusterFailure::plugin_failure("exec plugin credential has neither a token nor "
                                              "a client certificate");
    return credential;
}

// Appends each login-shell directory that PATH lacks, keeping its order. The match is on ":dir:"
// against ":PATH:", so /usr/bin does not count as present because of /usr/bin2. PATH "/usr/bin"
// with login "/usr/bin:/opt/x/bin" gives "/usr/bin:/opt/x/bin".
std::string search_path_with_login_shell() {
    std::string joined = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string login = login_shell_path();
    std::string_view extra = login;
    while (!extra.empty()) {
        // `min` turns npos into the end of the text, so the last entry is taken whole and `extra`
        // ends empty.
        const auto end = std::min(extra.find(':'), extra.size());
        const std::string dir(extra.substr(0, end));
        extra.remove_prefix(std::min(end + 1, extra.size()));
        if (dir.empty() || (":" + joined + ":").find(":" + dir + ":") != std::string::npos)
            continue;
        joined += (joined.empty() ? "" : ":") + dir;
    }
    return joined;
}

// Failures are checked in order: not found, not started, timed out, overflowed, then a non-zero
// exit. Only a clean exit has its stdout parsed. argv[0] is the command as configured, not the
// resolved path.
KubeResult<ExecCredential> run_exec_plugin(const ExecConfig& config,
                                           std::chrono::milliseconds timeout) {
    const auto path = resolve_command(config.command);
    if (!path) {
        std::string message = "exec plugin not found: " + config.command;
        if (config.install_hint)
            message += ": " + *config.install_hint;
        return ClusterFailure::plugin_failure(std::move(message));
    }
    std::vector<std::string> argv{config.command};
    argv.insert(argv.end(), config.args.begin(), config.args.end());
    auto output = run_program(path->string(), argv, plugin_environment(config), timeout);
    if (!output)
        return ClusterFailure::plugin_failure("exec plugin could not be started: " +
                                              config.command);
    if (output->timed_out)
        return ClusterFailure::plugin_failure("exec plugin " + config.command +
                                              " did not finish in time");
    // The reported limit is the one of the stream that overflowed: 1048576 for standard output,
    // 65536 for standard error.
    if (!output->overflowed.empty())
        return ClusterFailure::plugin_failure(fmt::format(
            "exec plugin {} wrote more than {} bytes to its {} and was stopped", config.command,
            output->overflowed == "standard output" ? max_plugin_stdout : max_plugin_stderr,
            output->overflowed));
    if (output->exit_code != 0) {
        auto failure = ClusterFailure::plugin_failure("exec plugin " + config.command +
                                                      " command failed with exit code " +
                                                      std::to_string(output->exit_code));
        // Stderr goes into the cause, cut to its first 2000 characters.
        if (!output->err.empty())
            return std::move(failure).with_cause(output->err.substr(0, 2000));
        return failure;
    }
    return parse_exec_credential(output->out);
}

} // namespace velor::kube
