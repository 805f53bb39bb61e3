/*
 * Turns a Watcher into an endless stream for one resource. next() builds the watcher lazily,
 * pausing first when failures have been counted. Events pass straight through, and InitDone clears
 * the failure count. A broken watch is resumed on the same watcher after resume_wait, whose
 * counter restarts after two quiet minutes. Any other failure drops the watcher, counts one more
 * failure and is returned to the caller. State sits behind a unique pointer, so moving a
 * ResilientWatch keeps its counters and clock reference.
 */
#include "kube/resilient.hpp"

#include <algorithm>
#include <limits>

#include "logging.hpp"
#include "redact.hpp"

namespace velor::kube {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "velor_lib::kube::watch";
// Breaks further apart than this start a new burst with the shortest pause.
constexpr auto quiet_spell = std::chrono::seconds(120);

// Stops at the maximum instead of wrapping to 0, which would bring the back-off back to its
// shortest pause.
std::uint32_t saturating_increment(std::uint32_t n) {
    return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

std::string wait_text(runtime::Duration wait) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    return std::to_string(ms) + "ms";
}

} // namespace

// Attempt 3 gives a base of 1000<<3 = 8000 ms, and a draw of 0 halves it to 4000 ms. Attempt 9
// gives 512000, which is capped at 300000. Capping the shift at 9 keeps large attempts from
// overflowing.
std::chrono::milliseconds watch_backoff(std::uint32_t attempt, runtime::RandomSource& random) {
    constexpr std::int64_t ceiling_ms = 300'000;
    std::int64_t base = std::min<std::int64_t>(1000LL << std::min<std::uint32_t>(attempt, 9),
                                               ceiling_ms);
    auto drawn = random.next_u32();
    // When the random source fails, the maximum draw is used, so the factor is 1 and the pause is
    // the full base.
    std::uint32_t r = drawn.ok() ? *drawn : std::numeric_limits<std::uint32_t>::max();
    // Maps the draw onto 0.5..1.0: a draw of 0 gives 0.5 and 4294967295 gives 1.0.
    double factor = static_cast<double>(r) / 4294967295.0 * 0.5 + 0.5;
    return std::chrono::milliseconds(static_cast<std::int64_t>(factor * static_cast<double>(base)));
}

struct ResilientWatch::State {
    State(KubeClient c, WatchResource r, WatchConfig w, std::string l, WatchBackoff b,
          runtime::Clock& k)
        : client(std::move(c)), resource(std::move(r)), config(std::move(w)), label(std::move(l)),
          backoff(std::move(b)), clock(k) {}

    KubeClient client;
    WatchResource resource;
    WatchConfig config;
    std::string label;
    WatchBackoff backoff;
    runtime::Clock& clock;

    // Empty until the first next(), and again after a non-broken failure, so the following call
    // lists afresh.
    std::optional<Watcher> watcher;
    // Failures since the last InitDone. The rebuild pause uses failures-1, so the first rebuild
    // after one failure waits backoff(0).
    std::uint32_t failures = 0;
    std::uint32_t resume_count = 0;
    std::optional<runtime::Instant> last_resume;

    // The pause before resuming a broken watch, counting the break.
    runtime::Duration resume_wait() {
        // Breaks at 0 s, 30 s and 200 s use counts 0, 1 and then 0 again, because 170 s > 120 s.
        // The gap is measured from the previous break, not from the start of the burst.
        auto now = clock.now();
        if (last_resume && now - *last_resume > quiet_spell)
            resume_count = 0;
        runtime::Duration wait = backoff(resume_count);
        resume_count = saturating_increment(resume_count);
        last_resume = now;
        return wait;
    }
};

ResilientWatch::ResilientWatch(KubeClient client, WatchResource resource, WatchConfig config,
                               std::string label, WatchBackoff backoff, runtime::Clock& clock)
    : state_(std::make_unique<State>(std::move(client), std::move(resource), std::move(config),
                                     std::move(label), std::move(backoff), clock)) {}
ResilientWatch::ResilientWatch(ResilientWatch&&) noexcept = default;
ResilientWatch& ResilientWatch::operator=(ResilientWatch&&) noexcept = default;
ResilientWatch::~ResilientWatch() = default;

const std::string& ResilientWatch::label() const { return state_->label; }

asio::awaitable<ResilientItem> ResilientWatch::next() {
    State& s = *state_;
    for (;;) {
        if (!s.watcher) {
            if (s.failures > 0) {
                // No pause on the very first build, since failures starts at 0.
                runtime::Duration pause = s.backoff(s.failures - 1);
                co_await s.clock.sleep_for(pause);
            }
            s.watcher.emplace(s.client, s.resource, s.config, s.clock);
        }
        WatcherItem item = co_await s.watcher->next();
        if (auto* event = std::get_if<WatcherEvent>(&item)) {
            if (event->kind == WatchEventKind::InitDone)
                s.failures = 0;
            co_return std::move(*event);
        }
        auto& failure = std::get<WatcherFailure>(item);
        // The failure text is redacted before it reaches either log line.
        std::string error = redact(failure.failure.text());
        if (failure.is_broken_watch()) {
            runtime::Duration wait = s.resume_wait();
            log::info(log_target, "watch broke; resuming",
                      {{"kind", s.label}, {"error", error}, {"wait", wait_text(wait)}});
            co_await s.clock.sleep_for(wait);
            // Resumes on the same watcher and leaves failures untouched, so a broken watch never
            // triggers a relist.
            continue;
        }
        log::warn(log_target, "watch failed; listing again", {{"kind", s.label}, {"error", error}});
        // Dropping the watcher makes the next call build a new one, which lists again after the
        // back-off.
        s.watcher.reset();
        s.failures = saturating_increment(s.failures);
        co_return std::move(failure.failure);
    }
}

} // namespace velor::kube
