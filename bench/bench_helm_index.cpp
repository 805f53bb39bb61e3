// Loading a 50 MB repository index (made here, shaped like a large public chart repository:
// many charts, dozens of versions each, with annotations, dependencies, digests and URLs)
// from Helm's cache folder into the parsed index the chart views share. Each load runs in a
// forked child so that its peak memory is its own; "rss_ratio" is that peak divided by the
// file's size (goal: below 3) and the time is the load alone (goal: below 2 s).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "helm_repos.hpp"

namespace {

namespace fs = std::filesystem;

// Decimal bytes; the chart loop stops only once its written blocks reach this.
constexpr std::size_t target_bytes = 50 * 1000 * 1000;

// The version number maps 99 to "9.9.3" and 60 to "6.0.3". The digest's 64 hex characters are
// picked by (chart * 31 + version * 7 + i) % 16, so it changes with chart and version.
std::string version_entry(int chart, int version) {
    const std::string name = "chart-" + std::to_string(chart);
    const std::string v = std::to_string(version / 10) + "." + std::to_string(version % 10) + ".3";
    std::string digest;
    for (int i = 0; i < 64; ++i)
        digest.push_back("0123456789abcdef"[(chart * 31 + version * 7 + i) % 16]);
    return "  - annotations:\n      category: Infrastructure\n      images: |\n        - name: " +
           name + "\n          image: docker.io/bitnami/" + name + ":" + v +
           "-debian-12-r0\n      licenses: Apache-2.0\n    apiVersion: v2\n    appVersion: " + v +
           "\n    created: \"2024-05-01T10:20:30.123456789Z\"\n    dependencies:\n    - name: "
           "common\n      repository: oci://registry-1.docker.io/bitnamicharts\n      tags:\n"
           "      - bitnami-common\n      version: 2.x.x\n    description: " +
           name +
           " is a chart for a widely used piece of infrastructure, with sensible defaults and "
           "many settings.\n    digest: " +
           digest +
           "\n    home: https://bitnami.com\n    icon: https://bitnami.com/assets/"
           "stacks/" +
           name + "/img/" + name + "-stack-220x234.png\n    keywords:\n    - " + name +
           "\n    - database\n    - cache\n    maintainers:\n    - name: Broadcom, Inc. All "
           "Rights Reserved.\n      url: https://github.com/bitnami/charts\n    name: " +
           name + "\n    sources:\n    - https://github.com/bitnami/charts/tree/main/bitnami/" +
           name + "\n    urls:\n    - https://charts.bitnami.com/bitnami/" + name + "-" + v +
           ".tgz\n    version: " + v + "\n";
}

const fs::path& index_file() {
    // Written once on the first call and kept; the process id in the name keeps concurrent runs
    // apart.
    static const fs::path path = [] {
        auto file = fs::temp_directory_path() /
                    ("velor-bench-index-" + std::to_string(::getpid()) + "-index.yaml");
        std::ofstream out(file, std::ios::binary);
        out << "apiVersion: v1\nentries:\n";
        std::size_t written = 0;
        // Each chart block holds 40 versions, 99 down to 60. Whole blocks are written until the
        // count reaches the target, so the file can pass 50 MB by up to one block, plus the header
        // and trailer lines that are not counted.
        for (int chart = 0; written < target_bytes; ++chart) {
            std::string block = "  chart-" + std::to_string(chart) + ":\n";
            for (int version = 99; version >= 60; --version)
                block += version_entry(chart, version);
            written += block.size();
            out << block;
        }
        out << "generated: \"2024-05-01T10:20:30Z\"\n";
        return file;
    }();
    return path;
}

// An index of very many charts with one short version each: the checks made per key of the
// `entries` mapping dominate its load (goal: 60,000 charts below 0.5 s).
const fs::path& many_charts_file() {
    static const fs::path path = [] {
        auto file = fs::temp_directory_path() /
                    ("velor-bench-index-" + std::to_string(::getpid()) + "-many.yaml");
        std::ofstream out(file, std::ios::binary);
        out << "apiVersion: v1\nentries:\n";
        // 60,000 charts of three lines each: a small file whose entries mapping has 60,000 keys.
        for (int chart = 0; chart < 60000; ++chart)
            out << "  chart-" << chart << ":\n  - name: chart-" << chart
                << "\n    version: 1.0.0\n";
        return file;
    }();
    return path;
}

// Sent raw through a pipe from child to parent; its members are plain values and both sides are
// the same program, so the bytes read back as the same struct.
struct ChildResult {
    double seconds = 0;
    long peak_kib = 0;
    std::size_t versions = 0;
};

ChildResult load_in_child(const fs::path& file) {
    int pipe_fds[2];
    // If the pipe cannot be made, the result stays all zero.
    if (::pipe(pipe_fds) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        velor::HelmRepos repos;
        // The timer brackets only load_repo_index, not the fork or sending the result.
        auto started = std::chrono::steady_clock::now();
        auto loaded = velor::load_repo_index(repos, file);
        ChildResult result;
        result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Versions are counted only when the load succeeded; otherwise zero is reported.
        if (loaded.ok())
            for (const auto& [chart, versions] : loaded->index->entries)
                result.versions += versions.size();
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        // On Linux ru_maxrss is in kilobytes: the child's peak resident size. The child then
        // writes the result and leaves through _exit, which skips the parent's exit handlers.
        result.peak_kib = usage.ru_maxrss;
        (void)!::write(pipe_fds[1], &result, sizeof result);
        ::_exit(loaded.ok() ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    // Stays zeroed if the child ended before writing, since read then meets end of file.
    ChildResult result;
    (void)!::read(pipe_fds[0], &result, sizeof result);
    ::close(pipe_fds[0]);
    // The exit status is collected only to reap the child; it is not checked.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

void bench_index_load(benchmark::State& state) {
    const auto& file = index_file();
    const auto size = fs::file_size(file);
    ChildResult last;
    for (auto _ : state) {
        // The manual time is the child's measured load, excluding the fork and the file writing,
        // which index_file did before the loop.
        last = load_in_child(file);
        state.SetIterationTime(last.seconds);
    }
    const double file_mib = static_cast<double>(size) / (1024.0 * 1024.0);
    state.counters["file_mib"] = file_mib;
    // All counters come from the last iteration only.
    state.counters["versions"] = static_cast<double>(last.versions);
    state.counters["peak_rss_mib"] = static_cast<double>(last.peak_kib) / 1024.0;
    // For example, a peak of 120 MiB over 50,000,000 bytes gives 120 × 1024 × 1024 / 50e6 ≈ 2.52.
    state.counters["rss_ratio"] =
        static_cast<double>(last.peak_kib) * 1024.0 / static_cast<double>(size);
}

BENCHMARK(bench_index_load)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void bench_index_many_charts(benchmark::State& state) {
    ChildResult last;
    for (auto _ : state) {
        last = load_in_child(many_charts_file());
        state.SetIterationTime(last.seconds);
    }
    state.counters["versions"] = static_cast<double>(last.versions);
}

BENCHMARK(bench_index_many_charts)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

// A hand-written main, so the temporary index files are removed after the cases run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Passing an error_code makes remove report a failure there instead of throwing.
    std::error_code ignored;
    fs::remove(index_file(), ignored);
    fs::remove(many_charts_file(), ignored);
    return 0;
}
