#include "kube/helm_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"
#include "common/yaml.hpp"
#include "kubeconfig/model.hpp"
#include "net/shared_client.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace velor::kube {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Removes the work folder when the run ends, however it ends.
class WorkFolder {
public:
    explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int& f : fd)
            if (f >= 0)
                ::close(f);
    }
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close_end(int which) {
        if (fd[which] >= 0)
            ::close(fd[which]);
        fd[which] = -1;
    }
};

struct ProcessOutcome {
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
};

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("HELM_DRIVER="))
            continue;
        env.emplace_back(entry);
    }
    env.emplace_back("HELM_DRIVER=secret");
    if (auto proxy = net::current_proxy()) {
        std::erase_if(env, [](const std::string& entry) {
            return entry.starts_with("HTTPS_PROXY=") || entry.starts_with("HTTP_PROXY=");
        });
        env.push_back("HTTPS_PROXY=" + *proxy);
        env.push_back("HTTP_PROXY=" + *proxy);
    }
    return env;
}

Result<ProcessOutcome> run_process(const fs::path& program, const std::vector<std::string>& argv,
                                   const std::optional<std::string>& input,
                                   std::chrono::milliseconds limit) {
    Pipe in, out, err;
    if ((input && !in.open()) || !out.open() || !err.open())
        return from_io_error(last_error());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    // Its own process group, so that a time-out ends Helm's children too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    auto env_texts = child_environment();
    std::vector<char*> env;
    for (auto& entry : env_texts)
        env.push_back(entry.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    if (rc != 0)
        return from_io_error(std::error_code(rc, std::generic_category()));

    bool write_failed = false;
    if (input) {
        // A write to a child that has already gone must fail, not end the program: SIGPIPE
        // is held back on this thread and a pending one taken away.
        sigset_t pipe_signal, previous;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
        std::size_t done = 0;
        while (done < input->size()) {
            auto n = ::write(in.fd[1], input->data() + done, input->size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                write_failed = true;
                if (errno == EPIPE) {
                    timespec zero{};
                    sigtimedwait(&pipe_signal, nullptr, &zero);
                }
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        in.close_end(1);
    }

    ProcessOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 &&
            errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[16384];
            const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (write_failed && !outcome.timed_out && !(WIFEXITED(status) && WEXITSTATUS(status) != 0))
        return from_io_error(std::error_code(EPIPE, std::generic_category()));
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty())
        return;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Lossy UTF-8, the work folder's path as "<work>", at most 1 MiB.
std::string clean_output(std::string_view bytes, std::string_view work) {
    auto text = common::decode_utf8_lossy(bytes);
    replace_all(text, work, "<work>");
    return std::string(common::truncate_utf8(text, helm_output_cap));
}

std::string trim(std::string_view text) {
    const auto* space = " \t\r\n\f\v";
    auto start = text.find_first_not_of(space);
    if (start == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(space);
    return std::string(text.substr(start, end - start + 1));
}

} // namespace

Result<fs::path> prepare_helm_run(const HelmCli& cli,
                                  const std::optional<std::string>& kubeconfig) {
    std::error_code ec;
    if (!fs::is_regular_file(cli.helm_path(), ec))
        return AppError::make(ErrorCode::not_found, "helm.exe is not part of this Velor build.")
            .with_hint("Put the Helm executable into the bin folder beside Velor, or reinstall "
                       "Velor.");
    runtime::OsRandom random;
    VELOR_TRY(auto uuid, random.uuid_v4());
    auto folder = cli.work_root() / uuid;
    VELOR_CHECK(common::create_folders(folder, common::FileAccess::owner_only));
    // The work root may exist already with looser rights; the run's own folder never does.
    fs::permissions(folder, fs::perms::owner_all, ec);
    if (kubeconfig) {
        auto written = common::write_file_atomic(
            folder / "kubeconfig.yaml", *kubeconfig,
            common::AtomicWriteOptions{.access = common::FileAccess::owner_only});
        if (!written.ok()) {
            fs::remove_all(folder, ec);
            return std::move(written).error();
        }
    }
    return folder;
}

namespace {

awaitable<Result<std::string>> run_helm_once(const HelmCli& cli, boost::asio::thread_pool& pool,
                                             HelmRun& run) {
    co_return co_await runtime::run_blocking(pool, [&cli, &run]() -> Result<std::string> {
        VELOR_TRY(auto folder_path, prepare_helm_run(cli, run.kubeconfig));
        WorkFolder folder(folder_path);
        if (run.values)
            VELOR_CHECK(common::write_file_atomic(
                folder.path() / "values.yaml", *run.values,
                common::AtomicWriteOptions{.access = common::FileAccess::owner_only}));
        if (run.chart && run.write_chart)
            VELOR_CHECK(run.write_chart(*run.chart, folder.path() / "chart"));
        const std::string work = folder.path().string();
        std::vector<std::string> argv{cli.helm_path().string()};
        if (run.kubeconfig) {
            argv.emplace_back("--kubeconfig");
            argv.push_back((folder.path() / "kubeconfig.yaml").string());
        }
        for (auto arg : run.args) {
            replace_all(arg, "{work}", work);
            argv.push_back(std::move(arg));
        }
        VELOR_TRY(auto outcome,
                  run_process(cli.helm_path(), argv, run.stdin_text, cli.time_limit()));
        if (outcome.timed_out)
            return AppError::make(ErrorCode::timeout, "Helm did not finish in time.")
                .with_hint("The release may still be changing; check its status and history.");
        if (outcome.exit_code == 0)
            return clean_output(outcome.out, work);
        auto err = clean_output(outcome.err, work);
        return AppError::make(ErrorCode::invalid_input, "Helm: " + helm_error_line(err))
            .with_detail(err);
    });
}

} // namespace

awaitable<Result<std::string>> run_helm(const HelmCli& cli, boost::asio::thread_pool& pool,
                                        HelmRun run) {
    auto output = co_await run_helm_once(cli, pool, run);
    // The cluster's credentials and a password leave no copy behind in memory.
    if (run.kubeconfig)
        kubeconfig::wipe(*run.kubeconfig);
    if (run.stdin_text)
        kubeconfig::wipe(*run.stdin_text);
    co_return output;
}

std::string helm_error_line(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        auto body = trim(line);
        if (body.starts_with("Error:")) {
            std::string_view rest = body;
            while (rest.starts_with("Error:")) {
                rest.remove_prefix(6);
                rest = std::string_view(rest).substr(
                    std::min(rest.size(), rest.find_first_not_of(" \t")));
            }
            return trim(rest);
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return "helm failed";
}

HelmChangeResult shape_helm_output(std::string_view output, bool dry_run) {
    HelmChangeResult result;
    auto cut = output.size();
    for (std::string_view marker : {"\nHOOKS:", "\nMANIFEST:", "\n---"})
        cut = std::min(cut, output.find(marker) == std::string_view::npos ? output.size()
                                                                          : output.find(marker));
    result.output = trim(output.substr(0, cut));
    if (!dry_run)
        return result;
    constexpr std::string_view heading = "\nMANIFEST:\n";
    auto at = output.find(heading);
    if (at == std::string_view::npos)
        return result;
    auto body = output.substr(at + heading.size());
    if (auto notes = body.find("\nNOTES:"); notes != std::string_view::npos)
        body = body.substr(0, notes);
    auto last = body.find_last_not_of(" \t\r\n\f\v");
    result.manifest =
        std::string(last == std::string_view::npos ? "" : body.substr(0, last + 1)) + "\n";
    return result;
}

nlohmann::ordered_json change_result_json(const HelmChangeResult& result) {
    return common::OrderedObject()
        .add("output", result.output)
        .add("manifest", result.manifest)
        .value();
}

Status check_release_name(std::string_view name) {
    auto refuse = [] {
        return AppError::make(ErrorCode::invalid_input, "This is not a valid release name.")
            .with_hint("Lowercase letters, digits and '-', at most 53 characters.");
    };
    if (name.empty() || name.size() > 53)
        return refuse();
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    for (char c : name)
        if (!alnum(c) && c != '-')
            return refuse();
    if (!alnum(name.front()) || !alnum(name.back()))
        return refuse();
    return ok_status();
}

Status check_helm_values(std::string_view values) {
    if (values.size() > 1024 * 1024)
        return AppError::make(ErrorCode::invalid_input, "The values are larger than 1 MiB.");
    if (trim(values).empty())
        return ok_status();
    auto parsed = common::yaml::parse(values);
    if (!parsed.ok())
        return AppError::make(ErrorCode::invalid_input, "The values are not valid YAML.")
            .with_detail(parsed.reason());
    if (!parsed->is_object() && !parsed->is_null())
        return AppError::make(ErrorCode::invalid_input,
                              "Values must be a YAML mapping (key: value).");
    return ok_status();
}

std::vector<std::string> helm_timeout_args() {
    return {"--timeout", "5m0s"};
}

} // namespace velor::kube
