// Redaction cost: long base64 runs (the time must grow linearly with the length) and the
// log lines that every logging call passes through redact().
#include <cstddef>
#include <random>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "redact.hpp"

namespace {

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A base64 text of `length` characters over `alphabet`, the same for every run, with
// `padding` '=' characters at the end.
std::string base64_run(std::size_t length, std::string_view alphabet, std::size_t padding) {
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text(length, '=');
    for (std::size_t i = 0; i + padding < length; ++i)
        text[i] = alphabet[pick(random)];
    return text;
}

void run_redact(benchmark::State& state, const std::string& text) {
    for (auto _ : state)
        benchmark::DoNotOptimize(velor::redact(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Standard base64 (certificate data, Secret values): runs of word characters broken by + and /.
void BM_RedactBase64(benchmark::State& state) {
    const auto text = base64_run(static_cast<std::size_t>(state.range(0)), standard_alphabet, 2);
    run_redact(state, text);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactBase64)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// URL-safe base64 (JSON web token parts): one unbroken run of name characters, the worst case
// for the key/value search.
void BM_RedactBase64Url(benchmark::State& state) {
    const auto text = base64_run(static_cast<std::size_t>(state.range(0)), url_alphabet, 0);
    run_redact(state, text);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactBase64Url)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_RedactLogLine(benchmark::State& state) {
    const std::string line =
        "2026-03-01T12:34:56.123456Z  INFO watch{cluster=prod-eu kind=Pod}: velor_lib::kube: "
        "watch restarted resourceVersion=48213377 "
        "url=https://api.prod.example.com:6443/api/v1/pods?watch=1&allowWatchBookmarks=true "
        "elapsed_ms=42\n";
    run_redact(state, line);
}
BENCHMARK(BM_RedactLogLine);

void BM_RedactLogLineWithSecrets(benchmark::State& state) {
    const std::string line =
        "2026-03-01T12:34:56.123456Z  WARN velor_lib::net: request failed "
        "Authorization: Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJzeXN0ZW0ifQ.c2lnbmF0dXJl "
        "proxy=http://user:secret@proxy.local:3128 token=abc123 status=401\n";
    run_redact(state, line);
}
BENCHMARK(BM_RedactLogLineWithSecrets);

} // namespace

BENCHMARK_MAIN();
