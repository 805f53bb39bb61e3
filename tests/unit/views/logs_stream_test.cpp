// Pod log streams end to end: pod_logs through the dispatcher against the simulator (tail,
// timestamps, previous runs, containers, following, batches, refusals, closing), and the
// stream task on an injected clock through a quiet minute.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kube/logs.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "unit/kube/kube_test.hpp"
#include "unit/views/views_fixture.hpp"

namespace velor::views_test {
namespace {

class PodLogs : public ViewCommands {
protected:
    void seed_pod(const std::string& name, const std::vector<std::string>& containers = {"app"}) {
        sim_.seed(running_pod(ns_, name, containers));
    }
    // extra carries options such as container, previous, end or unfinished. "lines" is set last,
    // so it replaces any lines already in extra.
    void add_lines(const std::string& pod, const Json& lines, Json extra = Json::object()) {
        extra["lines"] = lines;
        sim_.admin("POST", "/pods/" + ns_ + "/" + pod + "/logs", extra);
    }
    // Every flag starts false; update() replaces or adds the members given in changes.
    Json request(const std::string& pod, Json changes = Json::object()) {
        Json request = {{"namespace", ns_}, {"pod", pod},        {"previous", false},
                        {"follow", false},  {"timestamps", false}};
        request.update(changes);
        return request;
    }
    // "__CHANNEL__:n" routes the stream's events to channel n on the test page. The result is the
    // subscription id, or 0 when the reply is not a number.
    std::uint32_t open(const Json& request, std::uint32_t channel) {
        auto id = ok("pod_logs", {{"id", id_},
                                  {"request", request},
                                  {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
        return id.is_number() ? id.get<std::uint32_t>() : 0;
    }

    // The random seed plus a counter shared by all fixtures gives each test its own namespace, so
    // repeated or shuffled runs never see each other's pods.
    std::string ns_ = "logs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                      "-" + std::to_string(counter_++);
    static inline int counter_ = 0;
};

TEST_F(PodLogs, AWholeLogArrivesBetweenStartedAndEnd) {
    seed_pod("web");
    // The empty line and the non-ASCII line pass through unchanged and in order.
    add_lines("web", {"one", "two", "three", "", "grüße"});
    open(request("web"), 11);
    auto got = wait_for_type(11, "end");
    ASSERT_FALSE(got.empty());
    // The first event is always started and the last is end, with lines events only in between.
    EXPECT_EQ(got.front(), Json({{"type", "started"}}));
    EXPECT_EQ(got.back(), Json({{"type", "end"}}));
    EXPECT_EQ(lines_of(got), (std::vector<std::string>{"one", "two", "three", "", "grüße"}));
}

TEST_F(PodLogs, TailAndTimestampsShapeTheLines) {
    seed_pod("web");
    add_lines("web", {"l1", "l2", "l3", "l4"});
    open(request("web", {{"tailLines", 2}}), 12);
    EXPECT_EQ(lines_of(wait_for_type(12, "end")), (std::vector<std::string>{"l3", "l4"}));

    // tailLines 0 yields no lines event at all, only started and end.
    open(request("web", {{"tailLines", 0}}), 13);
    EXPECT_EQ(types_of(wait_for_type(13, "end")), (std::vector<std::string>{"started", "end"}));

    open(request("web", {{"tailLines", 1}, {"timestamps", true}}), 14);
    auto stamped = lines_of(wait_for_type(14, "end"));
    ASSERT_EQ(stamped.size(), 1u);
    // With timestamps on, each line is prefixed with a UTC RFC 3339 time and one space.
    EXPECT_TRUE(std::regex_match(stamped[0], std::regex(R"(\d{4}-\d\d-\d\dT[0-9:.]+Z l4)")))
        << stamped[0];
}

TEST_F(PodLogs, ContainersAndPreviousRuns) {
    seed_pod("pair", {"app", "proxy"});
    add_lines("pair", {"from proxy"}, {{"container", "proxy"}});
    add_lines("pair", {"from app"}, {{"container", "app"}});

    open(request("pair"), 21);
    // Without a chosen container, a two-container pod gets a single error event with invalid_input
    // and no started event before it.
    auto unchosen = wait_for_type(21, "error");
    ASSERT_EQ(unchosen.size(), 1u);
    EXPECT_EQ(unchosen[0]["error"]["message"], "Choose a container.");
    EXPECT_EQ(unchosen[0]["error"]["code"], "invalid_input");

    open(request("pair", {{"container", "proxy"}}), 22);
    EXPECT_EQ(lines_of(wait_for_type(22, "end")), std::vector<std::string>{"from proxy"});

    open(request("pair", {{"container", "app"}, {"previous", true}}), 23);
    // A container that never restarted has no previous run, which is reported as not_found.
    auto never_restarted = wait_for_type(23, "error");
    ASSERT_EQ(never_restarted.size(), 1u);
    EXPECT_EQ(never_restarted[0]["error"]["message"],
              "There is no previous run of this container.");
    EXPECT_EQ(never_restarted[0]["error"]["code"], "not_found");

    // Adding previous: true stores these lines as the container's earlier run, so the same request
    // now succeeds.
    add_lines("pair", {"before the crash"}, {{"container", "app"}, {"previous", true}});
    open(request("pair", {{"container", "app"}, {"previous", true}}), 24);
    EXPECT_EQ(lines_of(wait_for_type(24, "end")), std::vector<std::string>{"before the crash"});
}

TEST_F(PodLogs, AContainerNotStartedYetIsExplained) {
    auto pod = running_pod(ns_, "pending");
    pod["status"] = {{"phase", "Pending"},
                     {"containerStatuses",
                      {{{"name", "app"}, {"state", {{"waiting", {{"reason", "ContainerCreating"}}}}}}}}};
    pod["metadata"]["annotations"] = {{"sim.velor.dev/hold", "true"}};
    sim_.seed(pod);
    open(request("pending"), 31);
    auto got = wait_for_type(31, "error");
    ASSERT_EQ(got.size(), 1u);
    // A waiting container gives an error with a hint rather than an empty log.
    EXPECT_EQ(got[0]["error"]["message"], "The container has not started yet.");
    EXPECT_EQ(got[0]["error"]["hint"], "Its logs appear once it runs.");
}

TEST_F(PodLogs, AFollowedLogStreamsNewLinesUntilItsContainerEnds) {
    seed_pod("live");
    add_lines("live", {"old"});
    open(request("live", {{"follow", true}}), 41);
    // A followed stream delivers the existing lines at once, without an end.
    ASSERT_EQ(lines_of(wait_for_type(41, "lines")), std::vector<std::string>{"old"});
    add_lines("live", {"new 1", "new 2"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // New lines may come in one event or several, so the loop polls until three lines arrived or
    // 20 s pass, waiting up to one second for each further event.
    while (lines_of(events(41)).size() < 3 && std::chrono::steady_clock::now() < deadline)
        harness_.page().wait_for_events(41, events(41).size() + 1, std::chrono::seconds(1));
    EXPECT_EQ(lines_of(events(41)), (std::vector<std::string>{"old", "new 1", "new 2"}));
    // The stream is still open after the new lines.
    EXPECT_NE(types_of(events(41)).back(), "end");
    // end: true marks the container as finished, and only then does the followed stream send end.
    add_lines("live", Json::array(), {{"end", true}});
    auto ended = wait_for_type(41, "end");
    EXPECT_EQ(ended.back(), Json({{"type", "end"}}));
}

TEST_F(PodLogs, ManyLinesAtOnceGoInBatchesOfAThousand) {
    seed_pod("busy");
    Json lines = Json::array();
    for (int i = 0; i < 2500; ++i)
        lines.push_back("line " + std::to_string(i));
    add_lines("busy", lines);
    open(request("busy"), 51);
    auto got = wait_for_type(51, "end");
    auto all = lines_of(got);
    ASSERT_EQ(all.size(), 2500u);
    EXPECT_EQ(all.front(), "line 0");
    EXPECT_EQ(all.back(), "line 2499");
    // 2500 lines arrive whole and in order, split into lines events of at most 1000 lines each.
    for (const auto& event : got)
        if (event["type"] == "lines")
            EXPECT_LE(event["lines"].size(), 1000u);
}

TEST_F(PodLogs, ALongLineIsCutWithItsLength) {
    seed_pod("wide");
    add_lines("wide", {std::string(20000, 'w'), "short"});
    open(request("wide"), 52);
    auto all = lines_of(wait_for_type(52, "end"));
    ASSERT_EQ(all.size(), 2u);
    // A line longer than 16384 bytes keeps its first 16384 bytes, followed by a space, an ellipsis
    // and its full length in bytes. The next line is unaffected.
    EXPECT_EQ(all[0], std::string(16384, 'w') + " \u2026 [line cut, 20000 bytes]");
    EXPECT_EQ(all[1], "short");
}

TEST_F(PodLogs, InvalidRequestsAreRefusedBeforeAnythingOpens) {
    seed_pod("web");
    // Clearing the recorded requests here means the check at the end sees only what the refused
    // requests caused.
    sim_.clear_requests();
    struct Case {
        Json changes;
        const char* message;
    };
    const Case cases[] = {
        {{{"sinceSeconds", 0}}, "Since and tail must be positive."},
        {{{"sinceSeconds", 5}, {"sinceTime", "2024-01-01T00:00:00Z"}},
         "Give either a relative or an absolute start, not both."},
        {{{"sinceTime", "soon"}}, "The start time is not a valid date and time."},
        {{{"pod", "Web"}}, "This is not a valid pod name."},
        {{{"container", "a.b"}}, "This is not a valid container name."},
    };
    for (const auto& c : cases) {
        auto error = failed("pod_logs", {{"id", id_},
                                         {"request", request("web", c.changes)},
                                         {"onEvent", "__CHANNEL__:60"}});
        EXPECT_EQ(error["message"], c.message) << c.changes.dump();
    }
    // A refused request sends no event on its channel and makes no log request to the simulator.
    EXPECT_TRUE(events(60).empty());
    for (const auto& seen : sim_.requests())
        EXPECT_EQ(seen["path"].get<std::string>().find("/log"), std::string::npos) << seen.dump();
}

TEST_F(PodLogs, ClosingAFollowedLogStopsItsEvents) {
    seed_pod("closing");
    open(request("closing", {{"follow", true}}), 71);
    wait_for_type(71, "started");
    auto id = open(request("closing", {{"follow", true}}), 72);
    wait_for_type(72, "started");
    // Only the second stream is closed, by its subscription id. The first keeps streaming from the
    // same pod.
    ok("resource_unwatch", {{"subscription", id}});
    add_lines("closing", {"after close"});
    // The other stream of the same pod still gets the line; the closed one got nothing more.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines_of(events(71)).empty() && std::chrono::steady_clock::now() < deadline)
        harness_.page().wait_for_events(71, events(71).size() + 1, std::chrono::seconds(1));
    EXPECT_EQ(lines_of(events(71)), std::vector<std::string>{"after close"});
    EXPECT_EQ(types_of(events(72)), std::vector<std::string>{"started"});
    // The closed subscription still answers resource_watch_idle, and the reply is false.
    EXPECT_EQ(ok("resource_watch_idle", {{"subscription", id}, {"idle", true}}), false);
}

test::Simulator& breaking_sim() {
    // Dropping connections hits every client of a simulator, so these tests use their own. It is
    // started on first use and shared by each BrokenLogStream call.
    static std::unique_ptr<test::Simulator> instance =
        std::make_unique<test::Simulator>(test::Simulator::start());
    return *instance;
}

// Json::parse throws on text that is not JSON, which fails the calling test.
std::vector<Json> parsed_texts(const std::vector<std::string>& texts) {
    std::vector<Json> out;
    for (const auto& text : texts)
        out.push_back(Json::parse(text));
    return out;
}

// The event texts a stream task sends, collected for the test thread.
struct StreamedEvents {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;

    kube::LogEventSink sink() {
        // This runs on the stream task's thread. Each text is appended under the lock and every
        // waiter is woken, and the sink returns true for every text.
        return [this](std::string text) {
            std::lock_guard lock(mutex);
            texts.push_back(std::move(text));
            changed.notify_all();
            return true;
        };
    }
    // Waits until `done(texts)` holds; false after 20 s.
    template <class Done> bool wait_until(Done done) {
        std::unique_lock lock(mutex);
        // The predicate is checked under the lock on every wake, spurious ones included, so done
        // sees a consistent vector.
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return done(texts); });
    }
    std::vector<Json> parsed() {
        std::lock_guard lock(mutex);
        return parsed_texts(texts);
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return texts.size();
    }
};

// The task reads the test frame's locals: it ends before they go, also when a check fails.
struct StopTask {
    runtime::Task& task;
    // This runs on every way out of the test frame, including an ASSERT's early return. The task
    // is aborted and joined before the locals it captured by reference are destroyed, because
    // `stop` is declared after them.
    ~StopTask() {
        task.abort();
        (void)kube::testing::run_async(task.join());
    }
};

// A followed log of a new pod in a simulator of its own, with `log` written to it, whose every
// connection is dropped once `shown` lines arrived: the events up to the error that follows.
std::vector<Json> log_broken_off(const Json& log, std::size_t shown) {
    auto& sim = breaking_sim();
    // Each call seeds a new pod name, so log data left in the shared simulator by earlier calls
    // never mixes in.
    static int run = 0;
    const std::string pod = "web-" + std::to_string(run++);
    sim.seed(running_pod("broken", pod));
    sim.admin("POST", "/pods/broken/" + pod + "/logs", log);
    auto client = admin_client_of(sim);
    kube::LogRequest request;
    request.namespace_ = "broken";
    request.pod = pod;
    request.follow = true;

    StreamedEvents events;
    auto task = runtime::Task::spawn(kube::testing::test_runtime().executor(), [&]() {
        return kube::stream_pod_logs(client, request, events.sink());
    });
    StopTask stop{task};
    // Waiting for exactly `shown` lines before the drop makes the break fall right after them.
    EXPECT_TRUE(events.wait_until(
        [shown](const auto& got) { return lines_of(parsed_texts(got)).size() == shown; }));
    sim.admin("POST", "/connections/drop");
    // The stream reports the break as a final error event, which ends the wait.
    EXPECT_TRUE(events.wait_until([](const auto& got) {
        return !got.empty() && Json::parse(got.back()).value("type", "") == "error";
    }));
    return events.parsed();
}

// Dropping every connection of a simulator of its own: the lines that arrived stay shown.
TEST(BrokenLogStream, ALogThatBreaksOffSaysSoAfterItsLines) {
    Json lines = Json::array();
    for (int i = 0; i < 10; ++i)
        lines.push_back("line " + std::to_string(i));
    const auto received = log_broken_off({{"lines", lines}}, 10);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.front(), Json({{"type", "started"}}));
    EXPECT_EQ(lines_of(received).size(), 10u);
    const auto& error = received.back()["error"];
    EXPECT_EQ(error["code"], "connection");
    EXPECT_EQ(error["message"], "The log stream broke off.");
    EXPECT_EQ(error["hint"], "Start it again; Velor shows what arrived so far.");
    // detail carries the underlying cause as a string; its wording is not checked.
    EXPECT_TRUE(error["detail"].is_string());
}

// A line still being written when the stream breaks off is not shown as a whole line.
TEST(BrokenLogStream, TheUnfinishedLastLineIsNotSentAsALine) {
    // unfinished: true leaves the last line without its line end, so only "whole" is sent,
    // followed by the error.
    const auto received =
        log_broken_off({{"lines", {"whole", "half of a li"}}, {"unfinished", true}}, 1);
    EXPECT_EQ(lines_of(received), (std::vector<std::string>{"whole"}));
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back()["type"], "error");
}

// The stream task on a manual clock: sixty seconds of ticks pass without a line, and the
// stream is still open and delivers the next line on the following tick.
class QuietLog : public PodLogs {};

TEST_F(QuietLog, AFollowedLogSurvivesAQuietMinute) {
    seed_pod("quiet");
    add_lines("quiet", {"first"});
    auto client = kube::testing::admin_client();
    kube::LogRequest request;
    request.namespace_ = ns_;
    request.pod = "quiet";
    request.follow = true;

    StreamedEvents events;
    // The task's timers wait on this clock, which moves only when advance() is called.
    runtime::ManualClock clock;
    auto task = runtime::Task::spawn(kube::testing::test_runtime().executor(), [&]() {
        return kube::stream_pod_logs(client, request, events.sink(), clock);
    });
    StopTask stop{task};
    // The first event is started.
    ASSERT_TRUE(events.wait_until([](const auto& got) { return got.size() >= 1; }));
    // Ticks until `count` events have arrived (the body is read on real time, the ticks are
    // ours), at most `limit` ticks.
    auto tick_until = [&](std::size_t count, int limit) {
        for (int tick = 0; tick < limit && events.size() < count; ++tick) {
            // Each advance goes only to a task already asleep on the clock. If no sleeper appears,
            // tick_until returns false and the ASSERT that called it fails.
            if (!clock.wait_for_sleepers(1))
                return false;
            clock.advance(std::chrono::milliseconds(50));
            // The log body is read on real time, so a short real sleep gives a line the chance to
            // arrive before the count is checked again.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return events.size() >= count;
    };
    // The second event is the lines event carrying "first".
    ASSERT_TRUE(tick_until(2, 400));
    // A quiet minute of ticks.
    for (int tick = 0; tick < 1200; ++tick) {
        // 1200 ticks of 50 ms make 60 s of clock time. Requiring a sleeper on each tick shows the
        // task is still alive and waiting.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(std::chrono::milliseconds(50));
    }
    {
        std::lock_guard lock(events.mutex);
        // The quiet minute added nothing: no error, no end and no other event.
        ASSERT_EQ(events.texts.size(), 2u);
        EXPECT_EQ(events.texts[1], R"({"type":"lines","lines":["first"]})");
    }
    add_lines("quiet", {"after a minute"});
    // The same open stream delivers the new line within a few ticks.
    ASSERT_TRUE(tick_until(3, 400));
    {
        std::lock_guard lock(events.mutex);
        ASSERT_EQ(events.texts.size(), 3u);
        EXPECT_EQ(events.texts[2], R"({"type":"lines","lines":["after a minute"]})");
    }
    task.abort();
    // Joining after the abort still yields an ok status.
    EXPECT_TRUE(kube::testing::run_async(task.join()).ok());
    EXPECT_EQ(events.size(), 3u) << "nothing after the abort";
}

} // namespace
} // namespace velor::views_test
