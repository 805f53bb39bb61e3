/*
 * Runs the bundled Helm executable once per request. A private work folder is written on the
 * blocking pool, then Helm is spawned into its own process group with a prepared environment and
 * pipes. Its output, input and exit are handled together on the caller's executor under a time
 * limit. Three holders tie cleanup together: WorkFolder removes the folder, HelmChild kills and
 * reaps an unreaped group when dropped, and RunningEntry lists the run in the shared HelmProcesses
 * table so end_all can kill it. Output is cleaned of the folder's path and capped, and a non-zero
 * exit becomes an error built from Helm's "Error:" line.
 */
#include "kube/helm_cli.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/spawn_actions.hpp"
#include "common/utf8.hpp"
#include "common/yaml.hpp"
#include "kube/auth.hpp"
#include "kubeconfig/model.hpp"
#include "net/shared_client.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

extern char** environ;

namespace velor::kube {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using boost::asio::awaitable;

namespace {

// Wraps errno as an error code, so it must be called right after the failing call, before anything
// else can change errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Removes the work folder when the run ends, however it ends.
class WorkFolder {
public:
    explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
    ~WorkFolder() {
        // Errors are ignored because a destructor cannot report them; an empty path means keep()
        // handed the folder on.
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    // Handed on to another owner.
    void keep() { path_.clear(); }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Owns both ends of a pipe or socket pair and closes the ends that were not released; release()
// hands one end to a new owner and leaves -1 in its place so the destructor skips it.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    // Close-on-exec keeps the program's own ends out of Helm; the dup2 actions in start_helm give
    // Helm copies without the flag on descriptors 0 to 2.
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    bool open_socket() { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0; }
    int release(int which) { return std::exchange(fd[which], -1); }
};

struct ProcessOutcome {
    // Stays -1 when the process ended by a signal or the wait was cancelled.
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Inherited HELM_DRIVER and PATH entries are dropped so the values appended below are the only
// ones. With a proxy set, HTTPS_PROXY and HTTP_PROXY are replaced the same way, and both point at
// that proxy.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("HELM_DRIVER=") || entry.starts_with("PATH="))
            continue;
        env.emplace_back(entry);
    }
    env.emplace_back("HELM_DRIVER=secret");
    // Helm starts the kubeconfig's exec credential plugins itself: it searches where the
    // program's own plugin look-up does.
    env.push_back("PATH=" + search_path_with_login_shell());
    if (auto proxy = net::current_proxy()) {
        std::erase_if(env, [](const std::string& entry) {
            return entry.starts_with("HTTPS_PROXY=") || entry.starts_with("HTTP_PROXY=");
        });
        env.push_back("HTTPS_PROXY=" + *proxy);
        env.push_back("HTTP_PROXY=" + *proxy);
    }
    return env;
}

// A started Helm process, in a process group of its own. Dropped before it was waited for (the
// run abandoned, the time over), it takes its whole group with it.
class HelmChild {
public:
    explicit HelmChild(pid_t pid) : pid_(pid) {}
    HelmChild(const HelmChild&) = delete;
    HelmChild& operator=(const HelmChild&) = delete;
    // An unreaped child is killed with its group and then waited for in a blocking loop, so no
    // zombie is left; the wait is retried only when a signal interrupts it.
    ~HelmChild() {
        if (reaped_)
            return;
        kill_group();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_t pid() const { return pid_; }
    // A negative pid signals the whole group and the second call hits the leader directly. Once
    // the child is reaped nothing is sent, since its pid may then belong to another process.
    void kill_group() const {
        if (!reaped_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
        }
    }
    // The exit code once the process has ended (-1 for a signal); nothing while it runs.
    std::optional<int> try_reap() {
        int status = 0;
        pid_t done = 0;
        // With WNOHANG, 0 means the child still runs. A waitpid failure also marks the child
        // reaped and yields -1, so callers waiting on it stop.
        while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (done == 0)
            return std::nullopt;
        reaped_ = true;
        return done < 0 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

struct StartedHelm {
    std::unique_ptr<HelmChild> child;
    // Standard input is a socket: a write to a Helm that has gone fails instead of raising
    // SIGPIPE, which would end the program.
    asio::local::stream_protocol::socket input;
    // The read ends of Helm's standard output and standard error.
    asio::posix::stream_descriptor out, err;
};

// Starts Helm with its pipes; descriptors of the program stay behind.
Result<StartedHelm> start_helm(asio::any_io_executor executor, const fs::path& program,
                               const std::vector<std::string>& argv, bool with_input) {
    // The socket pair is made only when there is input; otherwise Helm's stdin is /dev/null. Any
    // failure returns before the spawn, and the Pipe destructors close whatever was opened.
    Pipe in, out, err;
    if ((with_input && !in.open_socket()) || !out.open() || !err.open())
        return from_io_error(last_error());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (with_input)
        posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    // Keeps other descriptors the program holds from reaching Helm.
    common::close_descriptors_above_stderr(&actions);
    // Its own process group, so that ending the run ends Helm's children too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group id 0 makes the child's own pid its group id, which the kill(-pid) calls in HelmChild
    // and HelmProcesses rely on.
    posix_spawnattr_setpgroup(&attributes, 0);
    // The argument strings are borrowed from argv, which outlives the spawn; the const_cast only
    // fits posix_spawn's signature.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // env_texts owns the strings that env points into, so it must stay alive until posix_spawn
    // returns.
    auto env_texts = child_environment();
    std::vector<char*> env;
    for (auto& entry : env_texts)
        env.push_back(entry.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn reports failure through its return value, not errno, so the error code is built
    // from rc.
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        return from_io_error(std::error_code(rc, std::generic_category()));
    // HelmChild owns the pid from here on, so dropping StartedHelm at any later point kills and
    // reaps the process.
    StartedHelm started{
        std::make_unique<HelmChild>(pid), asio::local::stream_protocol::socket(executor),
        asio::posix::stream_descriptor(executor), asio::posix::stream_descriptor(executor)};
    // The parent keeps the input socket's fd[1] and the read ends of both pipes. The child's ends
    // are closed by the Pipe destructors on return, so Helm's exit gives end-of-file to the
    // readers.
    if (with_input)
        started.input.assign(asio::local::stream_protocol(), in.release(1));
    started.out.assign(out.release(0));
    started.err.assign(err.release(0));
    return started;
}

using asio::redirect_error;
using asio::use_awaitable;

// Reads the pipe to its end; false on a failure other than the end.
awaitable<bool> read_to_end(asio::posix::stream_descriptor& pipe, std::string& into) {
    char buffer[16384];
    for (;;) {
        boost::system::error_code ec;
        const auto n =
            co_await pipe.async_read_some(asio::buffer(buffer), redirect_error(use_awaitable, ec));
        // Bytes returned together with an error, such as the last read before EOF, are appended
        // before the error is checked.
        into.append(buffer, n);
        if (ec == asio::error::eof)
            co_return true;
        if (ec)
            co_return false;
    }
}

// Writes the whole text, then closes the socket so that Helm sees the end of its input.
awaitable<bool> write_and_close(asio::local::stream_protocol::socket& input,
                                const std::string& text) {
    boost::system::error_code ec;
    co_await asio::async_write(input, asio::buffer(text), redirect_error(use_awaitable, ec));
    boost::system::error_code ignored;
    // Shutdown and close run even after a failed write, so Helm never waits for more input; the
    // result reports only the write.
    input.shutdown(asio::socket_base::shutdown_send, ignored);
    input.close(ignored);
    co_return !ec;
}

// Waits until the process has ended: on its pidfd, or by looking now and then where the
// system has none.
awaitable<int> wait_for_exit(HelmChild& child) {
    auto executor = co_await asio::this_coro::executor;
    // A pidfd turns the exit into a readable event; a negative result goes straight to the polling
    // loop.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    if (pidfd >= 0) {
        asio::posix::stream_descriptor exited(executor, pidfd);
        boost::system::error_code ec;
        // The pidfd becomes readable once the process ends, and the loop below then reaps it on
        // its first try. Cancellation returns -1; any other error falls back to polling.
        co_await exited.async_wait(asio::posix::descriptor_base::wait_read,
                                   redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted)
            co_return -1;
    }
    asio::steady_timer timer(executor);
    for (;;) {
        if (auto code = child.try_reap())
            co_return *code;
        // Polls every 20 ms; a cancelled timer, as when the run is abandoned, returns -1.
        timer.expires_after(std::chrono::milliseconds(20));
        boost::system::error_code ec;
        co_await timer.async_wait(redirect_error(use_awaitable, ec));
        if (ec)
            co_return -1;
    }
}

// The exit and both outputs, read while Helm runs; a failed read or write is the I/O error.
awaitable<Result<ProcessOutcome>> collect(StartedHelm& started,
                                          const std::optional<std::string>& input) {
    auto executor = co_await asio::this_coro::executor;
    ProcessOutcome outcome;
    // wrote starts true so that a run without input counts as written.
    bool read_out = false, read_err = false, wrote = true;
    auto reading_out = [&]() -> awaitable<void> {
        read_out = co_await read_to_end(started.out, outcome.out);
    };
    auto reading_err = [&]() -> awaitable<void> {
        read_err = co_await read_to_end(started.err, outcome.err);
    };
    auto writing = [&]() -> awaitable<void> {
        if (input)
            wrote = co_await write_and_close(started.input, *input);
    };
    auto waiting = [&]() -> awaitable<void> {
        outcome.exit_code = co_await wait_for_exit(*started.child);
    };
    using Op = decltype(asio::co_spawn(executor, waiting(), asio::deferred));
    std::vector<Op> ops;
    ops.push_back(asio::co_spawn(executor, reading_out(), asio::deferred));
    ops.push_back(asio::co_spawn(executor, reading_err(), asio::deferred));
    ops.push_back(asio::co_spawn(executor, writing(), asio::deferred));
    ops.push_back(asio::co_spawn(executor, waiting(), asio::deferred));
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_all(), use_awaitable);
    (void)order;
    // An exception from any task is raised again here rather than lost.
    for (const auto& error : errors)
        if (error)
            std::rethrow_exception(error);
    // A failed read is an I/O error whatever the exit code. A failed write matters only when Helm
    // still exited 0; with a non-zero exit, Helm's own error is reported instead.
    if (!read_out || !read_err)
        co_return from_io_error(std::error_code(EIO, std::generic_category()));
    if (!wrote && outcome.exit_code == 0)
        co_return from_io_error(std::error_code(EPIPE, std::generic_category()));
    co_return outcome;
}

// Keeps a run in the table of running Helm processes while it lives.
class RunningEntry {
public:
    // Registers on construction and unregisters on destruction; after end_all has emptied the
    // table, the removal finds nothing and does nothing.
    RunningEntry(HelmProcesses& table, pid_t group, const fs::path& folder)
        : table_(table), id_(table.add(group, folder)) {}
    ~RunningEntry() { table_.remove(id_); }
    RunningEntry(const RunningEntry&) = delete;
    RunningEntry& operator=(const RunningEntry&) = delete;

private:
    HelmProcesses& table_;
    std::uint64_t id_;
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern would match at every position, so it changes nothing.
    if (from.empty())
        return;
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again: "a" to "aa" in "a" gives "aa" and stops.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Lossy UTF-8, the work folder's path as "<work>", at most 1 MiB.
std::string clean_output(std::string_view bytes, std::string_view work) {
    auto text = common::decode_utf8_lossy(bytes);
    // The path is replaced before the cap, so the cap measures the shortened text.
    replace_all(text, work, "<work>");
    return std::string(common::truncate_utf8(text, helm_output_cap));
}

// Copies the text without leading and trailing ASCII white space; empty or all-blank input gives
// an empty string.
std::string trim(std::string_view text) {
    const auto* space = " \t\r\n\f\v";
    auto start = text.find_first_not_of(space);
    if (start == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(space);
    return std::string(text.substr(start, end - start + 1));
}

} // namespace

std::uint64_t HelmProcesses::add(int process_group, fs::path folder) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and only grow, so a finished run's id is not handed out again.
    const auto id = ++next_;
    running_.emplace(id, std::make_pair(process_group, std::move(folder)));
    return id;
}

void HelmProcesses::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    running_.erase(id);
}

void HelmProcesses::end_all() {
    std::map<std::uint64_t, std::pair<int, fs::path>> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(running_);
    }
    for (const auto& [id, run] : taken) {
        ::kill(-run.first, SIGKILL);
        std::error_code ignored;
        fs::remove_all(run.second, ignored);
    }
}

std::size_t HelmProcesses::size() const {
    std::lock_guard lock(mutex_);
    return running_.size();
}

Result<fs::path> prepare_helm_run(const HelmCli& cli,
                                  const std::optional<std::string>& kubeconfig) {
    std::error_code ec;
    // The executable is checked on every run; a missing file, or an error reading its status,
    // gives not_found.
    if (!fs::is_regular_file(cli.helm_path(), ec))
        return AppError::make(ErrorCode::not_found, "helm.exe is not part of this Velor build.")
            .with_hint("Put the Helm executable into the bin folder beside Velor, or reinstall "
                       "Velor.");
    runtime::OsRandom random;
    VELOR_TRY(auto uuid, random.uuid_v4());
    // A random UUID names the folder, so concurrent runs get distinct folders.
    auto folder = cli.work_root() / uuid;
    VELOR_CHECK(common::create_folders(folder, common::FileAccess::owner_only));
    // The work root may exist already with looser rights; the run's own folder never does.
    fs::permissions(folder, fs::perms::owner_all, ec);
    if (kubeconfig) {
        auto written = common::write_file_atomic(
            folder / "kubeconfig.yaml", *kubeconfig,
            common::AtomicWriteOptions{.access = common::FileAccess::owner_only});
        // A failed kubeconfig write removes the folder so nothing of the run is left behind.
        if (!written.ok()) {
            fs::remove_all(folder, ec);
            return std::move(written).error();
        }
    }
    return folder;
}

namespace {

// The work folder with what the run needs; on the blocking pool.
Result<fs::path> write_work_folder(const HelmCli& cli, const HelmRun& run) {
    VELOR_TRY(auto folder_path, prepare_helm_run(cli, run.kubeconfig));
    // Until keep() below, any failed write returns early and this WorkFolder removes the
    // half-written folder.
    WorkFolder folder(folder_path);
    if (run.values)
        VELOR_CHECK(common::write_file_atomic(
            folder.path() / "values.yaml", *run.values,
            common::AtomicWriteOptions{.access = common::FileAccess::owner_only}));
    // A chart is written only when a writer is supplied; a chart without a writer is skipped.
    if (run.chart && run.write_chart)
        VELOR_CHECK(run.write_chart(*run.chart, folder.path() / "chart"));
    // On success the folder passes to run_helm_once, which wraps it in its own WorkFolder.
    folder.keep();
    return folder_path;
}

std::vector<std::string> helm_argv(const HelmCli& cli, const HelmRun& run, const fs::path& folder) {
    const std::string work = folder.string();
    // argv[0] is the executable's path, and the kubeconfig flag comes before the caller's
    // arguments. Each "{work}" is replaced, so "{work}/chart" with folder /w/1 becomes
    // "/w/1/chart".
    std::vector<std::string> argv{cli.helm_path().string()};
    if (run.kubeconfig) {
        argv.emplace_back("--kubeconfig");
        argv.push_back((folder / "kubeconfig.yaml").string());
    }
    for (auto arg : run.args) {
        replace_all(arg, "{work}", work);
        argv.push_back(std::move(arg));
    }
    return argv;
}

awaitable<Result<std::string>> run_helm_once(const HelmCli& cli, boost::asio::thread_pool& pool,
                                             HelmRun& run) {
    VELOR_CO_TRY(auto folder_path,
                 co_await runtime::run_blocking(pool, [&] { return write_work_folder(cli, run); }));
    // Declared before started and running, so on every exit the table entry goes first, then the
    // child is killed and reaped, and only then is the folder removed.
    WorkFolder folder(folder_path);
    const std::string work = folder.path().string();
    auto executor = co_await asio::this_coro::executor;
    VELOR_CO_TRY(auto started,
                 start_helm(executor, cli.helm_path(), helm_argv(cli, run, folder.path()),
                            run.stdin_text.has_value()));
    // The pid also serves as the process group id because start_helm made Helm its group's leader.
    RunningEntry running(cli.processes(), started.child->pid(), folder.path());
    // An empty result means the limit passed and collect was abandoned; leaving the function then
    // drops started, whose HelmChild kills the group.
    auto outcome = co_await runtime::with_timeout(collect(started, run.stdin_text),
                                                  cli.time_limit(), runtime::system_clock());
    if (!outcome)
        co_return AppError::make(ErrorCode::timeout, "Helm did not finish in time.")
            .with_hint("The release may still be changing; check its status and history.");
    VELOR_CO_TRY(auto ended, std::move(*outcome));
    // Success returns only standard output; on failure, standard error supplies both the message
    // line and the full detail.
    if (ended.exit_code == 0)
        co_return clean_output(ended.out, work);
    auto err = clean_output(ended.err, work);
    co_return AppError::make(ErrorCode::invalid_input, "Helm: " + helm_error_line(err))
        .with_detail(err);
}

} // namespace

awaitable<Result<std::string>> run_helm(const HelmCli& cli, boost::asio::thread_pool& pool,
                                        HelmRun run) {
    // The run is taken by value, so the wipes below act on this copy, whatever the result.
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
    // Walks the text line by line; the `<=` lets an empty text, or one ending in a newline, visit
    // its empty last line.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        auto body = trim(line);
        if (body.starts_with("Error:")) {
            std::string_view rest = body;
            // Repeated prefixes are stripped along with the blanks after each, so "  Error: Error:
            // UPGRADE FAILED: x" gives "UPGRADE FAILED: x". If only blanks follow, the min with
            // size leaves an empty view.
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
    // The summary ends at the earliest of the three markers, each matched at a line start.
    // "STATUS: deployed\nHOOKS:\n..." keeps "STATUS: deployed"; with no marker the whole output is
    // kept, trimmed.
    auto cut = output.size();
    for (std::string_view marker : {"\nHOOKS:", "\nMANIFEST:", "\n---"})
        cut = std::min(cut, output.find(marker) == std::string_view::npos ? output.size()
                                                                          : output.find(marker));
    result.output = trim(output.substr(0, cut));
    if (!dry_run)
        return result;
    // The manifest is the text after this heading up to "\nNOTES:" or the end, with trailing white
    // space removed and one newline added. An empty body gives "\n", and without the heading there
    // is no manifest.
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
    // A valid name has 1 to 53 characters, only a-z, 0-9 and '-', and no '-' at either end:
    // "my-app" passes, while "My-app" and "app-" are refused.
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
    // The size is checked first, so an oversized text is never parsed.
    if (values.size() > 1024 * 1024)
        return AppError::make(ErrorCode::invalid_input, "The values are larger than 1 MiB.");
    // Empty or blank values are accepted without parsing.
    if (trim(values).empty())
        return ok_status();
    auto parsed = common::yaml::parse(values);
    if (!parsed.ok())
        return AppError::make(ErrorCode::invalid_input, "The values are not valid YAML.")
            .with_detail(parsed.reason());
    // A document that parses to null is accepted like an empty one; scalars and lists are refused.
    if (!parsed->is_object() && !parsed->is_null())
        return AppError::make(ErrorCode::invalid_input,
                              "Values must be a YAML mapping (key: value).");
    return ok_status();
}

std::vector<std::string> helm_timeout_args() {
    // Gives Helm a five-minute wait, below the default run limit of 420 s, so by default Helm can
    // give up and report before the run is killed.
    return {"--timeout", "5m0s"};
}

} // namespace velor::kube
