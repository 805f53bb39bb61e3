// Throughput of a 50 MB streamed response body through our HTTP client, against curl on the
// same local server, over HTTP/1.1 and HTTP/2. The "ratio" counter is our throughput divided
// by curl's (1.0: as fast as curl).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

// Declared for posix_spawn, which takes the environment to pass explicitly.
extern char** environ;

namespace {

using namespace velor;
// Decimal bytes; a fetch must return exactly this many to count as complete.
constexpr std::size_t body_size = 50 * 1000 * 1000;

// Starts argv[0], found on PATH, and waits for it. Returns its exit code, or -1 if it could not
// start or did not exit normally. argv is taken by value, so its strings live through the call.
int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The Node.js peer of the network tests, with a self-signed certificate for 127.0.0.1.
class Peer {
public:
    explicit Peer(const std::string& mode) {
        char dir_template[] = "/tmp/velor-bench-XXXXXX";
        // mkdtemp replaces the X's in the buffer in place; dir_ copies the resulting path.
        dir_ = mkdtemp(dir_template);
        if (run({"openssl",
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-keyout",
                 dir_ + "/key.pem",
                 "-out",
                 dir_ + "/cert.pem",
                 "-days",
                 "2",
                 "-subj",
                 "/CN=127.0.0.1",
                 "-addext",
                 "subjectAltName=IP:127.0.0.1",
                 "-addext",
                 "basicConstraints=critical,CA:TRUE"}) != 0)
            throw std::runtime_error("openssl failed");
        nlohmann::json options = {
            {"mode", mode}, {"key", dir_ + "/key.pem"}, {"cert", dir_ + "/cert.pem"}};
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The server's stdout goes to the pipe's write end, and its copy of the read end is
        // closed.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> argv = {
            "node", std::string(VELOR_SOURCE_DIR) + "/tests/peers/server.js", options.dump()};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "node", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its write end, so the pipe reaches end of file when the server exits
        // and fgets returns null instead of blocking.
        close(out[1]);
        if (rc != 0)
            throw std::runtime_error("node did not start");
        stdout_ = fdopen(out[0], "r");
        char line[256] = {};
        // The server's first line is a JSON object carrying its port; at most 255 bytes are read.
        if (!fgets(line, sizeof line, stdout_))
            throw std::runtime_error("peer did not start");
        port_ = nlohmann::json::parse(line).at("port").get<int>();
    }
    ~Peer() {
        // SIGTERM and then waitpid, so the server is reaped before its output stream is closed.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        fclose(stdout_);
    }
    // The scheme picks plain or TLS; the query passes 65536 as chunk and body_size as n to the
    // peer's /bytes route.
    std::string url(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) +
               "/bytes?chunk=65536&n=" + std::to_string(body_size);
    }
    std::string ca_file() const { return dir_ + "/cert.pem"; }
    // Reads the certificate file whole, 4 KiB at a time.
    std::string ca_pem() const {
        std::string pem;
        FILE* f = fopen(ca_file().c_str(), "r");
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            pem.append(buf, n);
        fclose(f);
        return pem;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    FILE* stdout_ = nullptr;
    int port_ = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t fetch_with_velor(runtime::Runtime& rt, const net::HttpClient& client,
                             const std::string& url) {
    // Client and url are taken by value, so the coroutine frame owns its copies while it runs on
    // the runtime's executor.
    auto task = [](net::HttpClient c, std::string url) -> boost::asio::awaitable<std::size_t> {
        net::Request request{.url = url};
        auto response = co_await c.send(std::move(request));
        // Any failure, in the send or while streaming, yields 0, which the caller reports as a
        // short body.
        if (!response.ok())
            co_return 0;
        std::size_t total = 0;
        auto done = co_await response->for_each_chunk([&](std::string_view chunk) {
            total += chunk.size();
            // Returning true asks for the next chunk.
            return true;
        });
        co_return done.ok() ? total : 0;
    };
    // get() blocks this thread until the coroutine finishes on the runtime.
    return boost::asio::co_spawn(rt.executor(), task(client, url), boost::asio::use_future).get();
}

void bench_stream(benchmark::State& state, const std::string& mode, const std::string& scheme,
                  bool http2) {
    // One peer per mode for the whole process, started on first use and reused by later runs of
    // the same mode.
    static std::map<std::string, std::unique_ptr<Peer>> peers;
    auto& peer = peers[mode];
    if (!peer)
        peer = std::make_unique<Peer>(mode);
    runtime::Runtime rt(2);
    net::ClientSettings settings;
    settings.tls.ca_pem = peer->ca_pem();
    // Without HTTP/2 the client is held to HTTP/1.1, which is how BM_Https1Stream50MB speaks TLS
    // with HTTP/1.1 to the "h2" peer.
    settings.http1_only = !http2;
    auto client = net::HttpClient::build(settings).value();
    double ours = 0, curl = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto got = fetch_with_velor(rt, client, peer->url(scheme));
        ours += seconds_since(start);
        if (got != body_size)
            state.SkipWithError("short body from our client");
        // The manual iteration time is our fetch only; curl's runs are timed separately, for the
        // ratio.
        state.SetIterationTime(seconds_since(start));
        start = std::chrono::steady_clock::now();
        // curl discards the body and trusts the peer's certificate; its time includes starting the
        // process.
        std::vector<std::string> args = {"curl",      "-s",       "-o",
                                         "/dev/null", "--cacert", peer->ca_file()};
        args.push_back(http2 ? "--http2" : "--http1.1");
        args.push_back(peer->url(scheme));
        if (run(args) != 0)
            state.SkipWithError("curl failed");
        curl += seconds_since(start);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_size));
    state.counters["ours_MBps"] = body_size * state.iterations() / ours / 1e6;
    state.counters["curl_MBps"] = body_size * state.iterations() / curl / 1e6;
    // Time ratio curl / ours, which equals our throughput over curl's. For example, 5 runs taking
    // 1.25 s for ours and 1.0 s for curl give 200 and 250 MB/s and a ratio of 0.8.
    state.counters["ratio"] = curl / ours;
}

void BM_Http1Stream50MB(benchmark::State& state) {
    bench_stream(state, "http", "http", false);
}
void BM_Http2Stream50MB(benchmark::State& state) {
    bench_stream(state, "h2only", "https", true);
}
void BM_Https1Stream50MB(benchmark::State& state) {
    bench_stream(state, "h2", "https", false);
}

// Five manually timed iterations for each protocol.
BENCHMARK(BM_Http1Stream50MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Https1Stream50MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Http2Stream50MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
