#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../runtime/harness.hpp"
#include "kube/live_list.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"

namespace velor::kube {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

ObjectRef pod(const std::string& uid, const std::string& version = "1",
              const std::string& ns = "ns") {
    json object = {
        {"apiVersion", "v1"},
        {"kind", "Pod"},
        {"metadata",
         {{"uid", uid}, {"name", uid}, {"namespace", ns}, {"resourceVersion", version}}}};
    return std::make_shared<const WatchedObject>(std::move(object), false);
}

ObjectRef without_uid() {
    return std::make_shared<const WatchedObject>(json{{"metadata", {{"name", "x"}}}}, false);
}

// Replays a full list of one stream.
void list_stream(ListState& state, std::size_t stream, const std::vector<ObjectRef>& objects) {
    record_watch_change(state, stream, WatchEventKind::Init, nullptr);
    for (const auto& object : objects)
        record_watch_change(state, stream, WatchEventKind::InitApply, object);
    record_watch_change(state, stream, WatchEventKind::InitDone, nullptr);
}

std::vector<json> texts_of(const std::vector<ListEvent>& events) {
    std::vector<json> out;
    std::uint32_t seq = 0;
    for (const auto& event : events)
        out.push_back(json::parse(list_event_text(event, ++seq)));
    return out;
}

std::vector<std::string> uids_of(const json& objects) {
    std::vector<std::string> uids;
    for (const auto& object : objects)
        uids.push_back(object["metadata"]["uid"].get<std::string>());
    std::sort(uids.begin(), uids.end());
    return uids;
}

TEST(ListDelivery, ResetSizes) {
    struct Case {
        std::size_t objects;
        std::vector<std::string> types;
        std::vector<std::size_t> item_counts; // per event with items
    };
    const Case cases[] = {
        {0, {"reset"}, {0}},
        {500, {"reset"}, {500}},
        {501, {"resetBegin", "resetChunk", "resetChunk", "resetEnd"}, {500, 1}},
        {1250,
         {"resetBegin", "resetChunk", "resetChunk", "resetChunk", "resetEnd"},
         {500, 500, 250}},
    };
    for (const auto& c : cases) {
        ListState state;
        std::vector<ObjectRef> objects;
        for (std::size_t i = 0; i < c.objects; ++i)
            objects.push_back(pod("u" + std::to_string(i)));
        list_stream(state, 0, objects);
        auto events = texts_of(take_paced_events(state));
        std::vector<std::string> types;
        std::vector<std::size_t> counts;
        std::uint32_t expected_seq = 0;
        for (const auto& event : events) {
            EXPECT_EQ(event["seq"], ++expected_seq);
            types.push_back(event["type"]);
            if (event.contains("items"))
                counts.push_back(event["items"].size());
        }
        EXPECT_EQ(types, c.types) << c.objects;
        EXPECT_EQ(counts, c.item_counts) << c.objects;
        EXPECT_TRUE(take_paced_events(state).empty());
    }
}

TEST(ListDelivery, CoalescingBetweenSends) {
    ListState state;
    list_stream(state, 0, {pod("a"), pod("b")});
    take_paced_events(state);

    for (int version = 1; version <= 10; ++version)
        record_watch_change(state, 0, WatchEventKind::Apply, pod("a", std::to_string(version)));
    record_watch_change(state, 0, WatchEventKind::Apply, pod("new"));
    record_watch_change(state, 0, WatchEventKind::Delete, pod("new"));
    record_watch_change(state, 0, WatchEventKind::Delete, pod("b"));
    record_watch_change(state, 0, WatchEventKind::Apply, pod("b", "2"));
    record_watch_change(state, 0, WatchEventKind::Apply, without_uid());

    auto events = texts_of(take_paced_events(state));
    ASSERT_EQ(events.size(), 1u);
    const auto& batch = events[0];
    EXPECT_EQ(batch["type"], "batch");
    ASSERT_EQ(batch["upserts"].size(), 2u);
    EXPECT_EQ(uids_of(batch["upserts"]), (std::vector<std::string>{"a", "b"}));
    for (const auto& object : batch["upserts"]) {
        if (object["metadata"]["uid"] == "a") {
            EXPECT_EQ(object["metadata"]["resourceVersion"], "10");
        }
    }
    EXPECT_EQ(batch["deletes"], json::array({"new"}));
    EXPECT_TRUE(take_paced_events(state).empty());
}

TEST(ListDelivery, RelistOfOneStreamResetsEverything) {
    ListState state;
    list_stream(state, 0, {pod("a0", "1", "a")});
    list_stream(state, 1, {pod("b0", "1", "b"), pod("b1", "1", "b")});
    take_paced_events(state);

    record_watch_change(state, 0, WatchEventKind::Apply, pod("a1", "1", "a"));
    record_watch_change(state, 1, WatchEventKind::Delete, pod("b1", "1", "b"));
    // Stream 0 lists again without a0; stream 1 keeps its objects.
    list_stream(state, 0, {pod("a2", "1", "a")});
    auto events = texts_of(take_paced_events(state));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "reset");
    EXPECT_EQ(uids_of(events[0]["items"]), (std::vector<std::string>{"a2", "b0"}));
    EXPECT_TRUE(take_paced_events(state).empty());
}

// Uids are unique per cluster, but an object moved between watched namespaces can show up in
// two lists: the latest list holds it, in its version, and keeps it through the other's relist.
TEST(ListDelivery, AUidInTwoListsBelongsToTheLatest) {
    ListState state;
    list_stream(state, 1, {pod("x", "1", "b"), pod("b0", "1", "b")});
    list_stream(state, 0, {pod("x", "2", "a"), pod("a0", "1", "a")});
    auto events = texts_of(take_paced_events(state));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(uids_of(events[0]["items"]), (std::vector<std::string>{"a0", "b0", "x"}));
    for (const auto& item : events[0]["items"])
        if (item["metadata"]["uid"] == "x")
            EXPECT_EQ(item["metadata"]["resourceVersion"], "2");

    list_stream(state, 1, {pod("b0", "1", "b")});
    events = texts_of(take_paced_events(state));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(uids_of(events[0]["items"]), (std::vector<std::string>{"a0", "b0", "x"}));
}

TEST(ListDelivery, PacingRule) {
    const auto t0 = runtime::Instant{} + 1h;
    struct Case {
        const char* name;
        std::uint32_t last_seq;
        std::optional<runtime::Instant> last_send;
        std::uint32_t acknowledged;
        runtime::Instant now;
        bool expected;
    };
    const Case cases[] = {
        {"nothing sent", 0, std::nullopt, 0, t0, true},
        {"two unconfirmed", 2, t0, 0, t0, true},
        {"three unconfirmed, just sent", 3, t0, 0, t0 + 499ms, false},
        {"three unconfirmed, 500 ms later", 3, t0, 0, t0 + 500ms, true},
        {"confirmed up to 1", 3, t0, 1, t0, true},
        {"unpaced errors only", 5, std::nullopt, 0, t0, true},
        {"acknowledged beyond sent", 3, t0, 9, t0, true},
    };
    for (const auto& c : cases) {
        SendPacing pacing{c.last_seq, c.last_send};
        EXPECT_EQ(may_send_batch(pacing, c.acknowledged, c.now), c.expected) << c.name;
    }
}

TEST(ListDelivery, RepeatedErrorsWithinFiveSeconds) {
    const auto t0 = runtime::Instant{} + 1h;
    std::optional<LastError> last;
    auto failure = AppError::make(ErrorCode::connection, "The cluster cannot be reached.");
    auto other = AppError::make(ErrorCode::connection, "Another failure.");
    EXPECT_TRUE(suppress_repeated_error(last, failure, t0));
    EXPECT_FALSE(suppress_repeated_error(last, failure, t0 + 2s));
    EXPECT_FALSE(suppress_repeated_error(last, failure, t0 + 4s));
    EXPECT_FALSE(suppress_repeated_error(last, failure, t0 + 4999ms));
    EXPECT_TRUE(suppress_repeated_error(last, failure, t0 + 5s));
    EXPECT_TRUE(suppress_repeated_error(last, other, t0 + 5s + 1ms));
    EXPECT_TRUE(suppress_repeated_error(last, failure, t0 + 5s + 2ms));
}

TEST(ListDelivery, EventTexts) {
    ListEvent error;
    error.type = ListEvent::Type::error;
    error.error = AppError::make(ErrorCode::connection, "down");
    auto text = list_event_text(error, 7);
    EXPECT_EQ(
        text.rfind(R"({"seq":7,"type":"error","error":{"code":"connection","message":"down")", 0),
        0u)
        << text;
    ListEvent end;
    end.type = ListEvent::Type::reset_end;
    EXPECT_EQ(list_event_text(end, 3), R"({"seq":3,"type":"resetEnd"})");
    ListEvent batch;
    batch.deletes = {"x"};
    EXPECT_EQ(list_event_text(batch, 1),
              R"({"seq":1,"type":"batch","upserts":[],"deletes":["x"]})");
}

TEST(ListDelivery, SecretValuesNeverLeave) {
    ListState state;
    json secret = {{"apiVersion", "v1"},
                   {"kind", "Secret"},
                   {"metadata", {{"uid", "s"}, {"name", "s"}, {"namespace", "ns"}}},
                   {"data", {{"password", "aHVudGVyMg=="}}}};
    list_stream(state, 0, {std::make_shared<const WatchedObject>(secret, true)});
    auto text = list_event_text(take_paced_events(state).at(0), 1);
    EXPECT_EQ(text.find("aHVudGVyMg=="), std::string::npos) << text;
    EXPECT_NE(text.find("password"), std::string::npos);
}

// The list task on a synthetic stream: events come from a queue, time from a manual clock.
class ListTask : public ::testing::Test {
protected:
    ListTask() {
        auto [sender, receiver] = runtime::bounded_queue<std::optional<SharedWatchEvent>>(1024);
        events_.emplace(std::move(sender));
        auto queue = std::make_shared<runtime::QueueReceiver<std::optional<SharedWatchEvent>>>(
            std::move(receiver));
        // Like a shared-watch subscription, the source also hands over what is already queued
        // without waiting; the end of the stream taken that way is reported by the next wait.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto next = [queue, ended,
                     consumed =
                         consumed_]() -> boost::asio::awaitable<std::optional<SharedWatchEvent>> {
            auto held = queue;
            auto counter = consumed;
            if (*ended)
                co_return std::nullopt;
            auto next = co_await held->recv();
            ++*counter;
            if (!next)
                co_return std::nullopt;
            co_return std::move(*next);
        };
        auto poll = [queue, ended, consumed = consumed_]() -> std::optional<SharedWatchEvent> {
            if (*ended)
                return std::nullopt;
            auto next = queue->try_recv();
            if (!next)
                return std::nullopt;
            ++*consumed;
            if (!*next)
                *ended = true;
            return std::move(*next);
        };
        source_ = EventSource(std::move(next), std::move(poll));
    }
    ~ListTask() override {
        task_.abort();
        runtime::test::eventually([&] { return task_.is_finished(); });
    }

    void start() {
        ListTaskSettings settings;
        settings.clock = &clock_;
        auto sink = [this](std::string text) {
            std::lock_guard lock(mutex_);
            if (refuse_)
                return false;
            sent_.push_back(json::parse(text));
            return true;
        };
        task_ = runtime::Task::spawn(
            runtime_.executor(), [source = source_, sink, ack = ack_, settings]() mutable {
                return run_list_watch(std::move(source), std::move(sink), std::move(ack), settings);
            });
    }

    void push(std::size_t stream, WatchEventKind kind, ObjectRef object = nullptr) {
        SharedWatchEvent event;
        event.stream = stream;
        event.kind = kind;
        event.object = std::move(object);
        ++pushed_;
        ASSERT_TRUE(events_->try_send(std::move(event)));
    }
    void push_error(const std::string& message) {
        SharedWatchEvent event;
        event.kind = WatchEventKind::Error;
        event.error = AppError::make(ErrorCode::connection, message);
        ++pushed_;
        ASSERT_TRUE(events_->try_send(std::move(event)));
    }

    // Waits until the task has taken everything queued and sleeps on its tick.
    void settle() {
        ASSERT_TRUE(runtime::test::eventually([&] {
            return task_.is_finished() || (*consumed_ == pushed_ && clock_.sleepers() >= 1);
        }));
    }
    // Moves the clock to the next tick and waits until the task has handled it.
    void tick(std::chrono::milliseconds by = 100ms) {
        settle();
        clock_.advance(by);
        ASSERT_TRUE(runtime::test::eventually(
            [&] { return clock_.sleepers() >= 1 || task_.is_finished(); }));
    }
    // The first paced send happens at the first tick that finds the list complete.
    void first_send() {
        settle();
        if (sent().empty())
            tick();
    }

    std::vector<json> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::string> sent_types() {
        std::vector<std::string> types;
        for (const auto& event : sent())
            types.push_back(event["type"]);
        return types;
    }

    runtime::Runtime runtime_{2};
    runtime::ManualClock clock_;
    AckCounter ack_ = make_ack_counter();
    std::optional<runtime::QueueSender<std::optional<SharedWatchEvent>>> events_;
    std::shared_ptr<std::atomic<std::size_t>> consumed_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::size_t pushed_ = 0;
    EventSource source_;
    runtime::Task task_;
    std::mutex mutex_;
    std::vector<json> sent_;
    bool refuse_ = false;
};

TEST_F(ListTask, HoldsBackUntilAcknowledgedOrHalfASecond) {
    push(0, WatchEventKind::Init);
    for (int i = 0; i < 501; ++i)
        push(0, WatchEventKind::InitApply, pod("u" + std::to_string(i)));
    push(0, WatchEventKind::InitDone);
    start();
    first_send();
    ASSERT_TRUE(runtime::test::eventually([&] { return sent().size() == 4; }));
    EXPECT_EQ(sent_types(),
              (std::vector<std::string>{"resetBegin", "resetChunk", "resetChunk", "resetEnd"}));

    push(0, WatchEventKind::Apply, pod("u1", "2"));
    tick();
    tick();
    tick();
    tick();
    EXPECT_EQ(sent().size(), 4u) << "held back at 400 ms";
    // An error goes out at once, even while held back, and takes the next number.
    push_error("The cluster cannot be reached.");
    ASSERT_TRUE(runtime::test::eventually([&] { return sent().size() == 5; }));
    EXPECT_EQ(sent()[4]["type"], "error");
    EXPECT_EQ(sent()[4]["seq"], 5);
    push_error("The cluster cannot be reached.");
    tick();
    EXPECT_EQ(sent().size(), 6u) << "the batch at 500 ms, the repeated error suppressed";
    EXPECT_EQ(sent()[5]["type"], "batch");
    EXPECT_EQ(sent()[5]["seq"], 6);

    // Acknowledged up to 4: two unconfirmed, so the next change goes at the next tick.
    ack_->store(4);
    push(0, WatchEventKind::Apply, pod("u2", "2"));
    tick();
    ASSERT_EQ(sent().size(), 7u);
    EXPECT_EQ(sent()[6]["type"], "batch");
}

TEST_F(ListTask, EmptyListGivesOneResetAndQuietTicksSendNothing) {
    push(0, WatchEventKind::Init);
    push(0, WatchEventKind::InitDone);
    start();
    first_send();
    ASSERT_TRUE(runtime::test::eventually([&] { return sent().size() == 1; }));
    EXPECT_EQ(sent()[0], json::parse(R"({"seq":1,"type":"reset","items":[]})"));
    tick();
    tick();
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ListTask, EndsWhenTheSinkRefuses) {
    start();
    {
        std::lock_guard lock(mutex_);
        refuse_ = true;
    }
    push_error("boom");
    ASSERT_TRUE(runtime::test::eventually([&] { return task_.is_finished(); }));
}

} // namespace
} // namespace velor::kube
