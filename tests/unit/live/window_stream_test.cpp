/*
 * Tests the window engine, which turns watch events into JSON view events for one slice of a
 * sorted list. Window wraps an engine, feeds it an Init, InitApply and InitDone sequence for a
 * list, and moves its own clock 100 ms per tick. The tests cover how slices are clamped and
 * capped, and how objects are sent only when the front end lacks them. They also cover kept uids,
 * when the order is recomputed, how error events share the sequence, pacing, trimming events to
 * the newest and paging through a snapshot.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/window/events.hpp"
#include "kube/window/pods.hpp"
#include "kube/window/stream.hpp"

namespace velor::kube::window {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The uid is uid-<name>. A new version under the same uid stands for a changed object.
ObjectRef make_pod(const std::string& name, const std::string& version = "1") {
    json object = {{"apiVersion", "v1"},
                   {"kind", "Pod"},
                   {"metadata",
                    {{"uid", "uid-" + name},
                     {"name", name},
                     {"namespace", "ns"},
                     {"resourceVersion", version}}},
                   {"status", {{"phase", "Running"}}}};
    return std::make_shared<const WatchedObject>(std::move(object), false);
}

// The zero-padded index serves as uid and name, so text order matches numeric order, for example
// e00198 before e00200.
ObjectRef make_event(int index, const std::string& last_seen) {
    json object = {{"apiVersion", "events.k8s.io/v1"},
                   {"kind", "Event"},
                   {"metadata",
                    {{"uid", fmt::format("e{:05}", index)},
                     {"name", fmt::format("e{:05}", index)},
                     {"namespace", "ns"},
                     {"resourceVersion", "1"}}},
                   {"eventTime", last_seen}};
    return std::make_shared<const WatchedObject>(std::move(object), false);
}

// Init and InitDone carry no object, so object defaults to null.
SharedWatchEvent change(WatchEventKind kind, ObjectRef object = nullptr) {
    SharedWatchEvent event;
    event.kind = kind;
    event.object = std::move(object);
    return event;
}

// Sorted by name. pods() pads its names with zeros, so name order is creation order.
WindowInput input_with(std::uint32_t offset, std::uint32_t limit) {
    WindowInput input;
    input.view.sort_column = "name";
    input.view.offset = offset;
    input.view.limit = limit;
    return input;
}

// A window engine fed with synthetic events; every tick is acknowledged so pacing never holds.
class Window {
public:
    explicit Window(WindowInput input, const WindowKind& kind = pod_kind())
        : engine_(kind, std::move(input)) {}

    void list(const std::vector<ObjectRef>& objects) {
        engine_.apply(change(WatchEventKind::Init));
        for (const auto& object : objects)
            engine_.apply(change(WatchEventKind::InitApply, object));
        engine_.apply(change(WatchEventKind::InitDone));
    }
    void apply(WatchEventKind kind, ObjectRef object) { engine_.apply(change(kind, object)); }

    // Passing last_seq() acknowledges every event sent so far. No text means there is nothing new
    // to send.
    std::optional<json> tick() {
        now_ += 100ms;
        auto text = engine_.tick(engine_.last_seq(), now_);
        if (!text)
            return std::nullopt;
        return json::parse(*text);
    }
    void set(WindowInput input) { engine_.set_input(std::move(input)); }
    WindowEngine& engine() { return engine_; }

private:
    WindowEngine engine_;
    // Starts an hour after a default Instant.
    runtime::Instant now_ = runtime::Instant{} + 1h;
};

std::vector<ObjectRef> pods(int count) {
    std::vector<ObjectRef> out;
    for (int i = 0; i < count; ++i)
        out.push_back(make_pod(fmt::format("p{:04}", i)));
    return out;
}

std::vector<std::string> object_names(const json& event) {
    std::vector<std::string> names;
    for (const auto& object : event["objects"])
        names.push_back(object["metadata"]["name"]);
    return names;
}

// Only core pods (any version) and events.k8s.io events have a window. Core events and pods under
// another group do not.
TEST(WindowKindFor, OnlyCorePodsAndNewEvents) {
    struct Case {
        const char* group;
        const char* version;
        const char* plural;
        bool has_window;
    };
    const Case cases[] = {
        {"", "v1", "pods", true},
        {"", "v2", "pods", true},
        {"events.k8s.io", "v1", "events", true},
        {"", "v1", "events", false},
        {"apps", "v1", "pods", false},
        {"", "v1", "secrets", false},
    };
    for (const auto& c : cases) {
        WatchTarget target{c.group, c.version, "", c.plural, true};
        EXPECT_EQ(window_kind_for(target) != nullptr, c.has_window) << c.group << "/" << c.plural;
    }
    EXPECT_EQ(no_windowed_list().message(), "This kind has no windowed list.");
}

// Offset 10 on 5 rows is clamped to 5 with no uids, and limit 1000 returns all 5. The first view
// has seq 1, the first chip counts all 5 rows, and capped is null for pods.
TEST(WindowStream, SlicesOffsetsAndLimits) {
    struct Case {
        std::uint32_t offset;
        std::uint32_t limit;
        std::uint32_t expected_offset;
        std::size_t expected_uids;
    };
    const Case cases[] = {
        {10, 50, 5, 0},
        {0, 0, 0, 0},
        {0, 1000, 0, 5},
        {2, 2, 2, 2},
    };
    for (const auto& c : cases) {
        Window window(input_with(c.offset, c.limit));
        window.list(pods(5));
        auto event = window.tick();
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["type"], "view");
        EXPECT_EQ((*event)["seq"], 1);
        EXPECT_EQ((*event)["total"], 5);
        EXPECT_EQ((*event)["offset"], c.expected_offset);
        EXPECT_EQ((*event)["uids"].size(), c.expected_uids);
        EXPECT_EQ((*event)["chips"], json::parse("[5,0,0,0,0]"));
        EXPECT_EQ((*event)["capped"], nullptr);
    }
    // Even with limit 1000, one view carries at most 300 uids.
    Window big(input_with(0, 1000));
    big.list(pods(400));
    EXPECT_EQ((*big.tick())["uids"].size(), 300u);
}

// The engine tracks which object versions the front end already holds for the slice, and sends
// only those it lacks.
TEST(WindowStream, SendsOnlyObjectsTheFrontEndLacks) {
    Window window(input_with(0, 2));
    window.list(pods(4));
    auto first = window.tick();
    ASSERT_TRUE(first);
    EXPECT_EQ(object_names(*first), (std::vector<std::string>{"p0000", "p0001"}));

    // Nothing changed: no event at all.
    EXPECT_FALSE(window.tick());
    window.set(input_with(0, 2));
    EXPECT_FALSE(window.tick()) << "the same view twice gives no second event";

    // A changed object in the slice is sent again; an unchanged one is not.
    window.apply(WatchEventKind::Apply, make_pod("p0001", "2"));
    auto changed = window.tick();
    ASSERT_TRUE(changed);
    EXPECT_EQ(object_names(*changed), std::vector<std::string>{"p0001"});

    // The slice moves: the new objects come, and when it comes back the old ones again.
    window.set(input_with(2, 2));
    auto moved = window.tick();
    ASSERT_TRUE(moved);
    EXPECT_EQ(object_names(*moved), (std::vector<std::string>{"p0002", "p0003"}));
    window.set(input_with(0, 2));
    EXPECT_EQ(object_names(*window.tick()), (std::vector<std::string>{"p0000", "p0001"}));
}

// keep names uids wanted beyond the slice. Duplicates collapse, unknown uids are dropped, and a
// kept uid already in the slice is not listed again under kept. Objects are sent for the slice and
// the kept rows alike.
TEST(WindowStream, KeptUids) {
    auto input = input_with(0, 1);
    input.view.keep = {"uid-p0000", "uid-p0002", "uid-gone", "uid-p0002"};
    Window window(input);
    window.list(pods(3));
    auto event = window.tick();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["uids"], json::array({"uid-p0000"}));
    EXPECT_EQ((*event)["kept"], json::array({"uid-p0002"}));
    EXPECT_EQ(object_names(*event), (std::vector<std::string>{"p0000", "p0002"}));
}

// Changing desc reorders the uids. A new context.now is taken in, but the event it yields equals
// the last one sent, so the tick gives nothing.
TEST(WindowStream, OrderIsRecomputedOnlyForOrderSettings) {
    Window window(input_with(0, 10));
    window.list(pods(3));
    window.tick();
    auto input = input_with(0, 10);
    input.view.desc = true;
    window.set(input);
    auto reversed = window.tick();
    ASSERT_TRUE(reversed);
    EXPECT_EQ((*reversed)["uids"], json::parse(R"(["uid-p0002","uid-p0001","uid-p0000"])"));
    auto later = input;
    later.context.now = 5;
    window.set(later);
    EXPECT_FALSE(window.tick()) << "a new now recomputes but the same event is not repeated";
}

// An error event takes seq 1, and the same error a second later gives nothing. The first view
// after a list then takes seq 2, so errors and views share one sequence.
TEST(WindowStream, ErrorsRaiseTheSequenceUnlessSuppressed) {
    Window window(input_with(0, 10));
    auto failure = AppError::make(ErrorCode::connection, "down");
    auto now = runtime::Instant{} + 1h;
    auto first = window.engine().error_event(failure, now);
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(*first)["seq"], 1);
    EXPECT_FALSE(window.engine().error_event(failure, now + 1s));
    // No list has completed: nothing to send.
    EXPECT_FALSE(window.tick());
    window.list(pods(1));
    auto view = window.tick();
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)["seq"], 2);
}

// tick is given 0 as the acknowledged seq, so nothing is ever confirmed. Three views go out, the
// fourth is held 100 ms later, and it is sent 500 ms later.
TEST(WindowStream, PacingHoldsViewEvents) {
    WindowEngine engine(pod_kind(), input_with(0, 1));
    auto now = runtime::Instant{} + 1h;
    engine.apply(change(WatchEventKind::Init));
    engine.apply(change(WatchEventKind::InitDone));
    for (int i = 1; i <= 3; ++i) {
        engine.apply(change(WatchEventKind::Apply, make_pod("p" + std::to_string(i))));
        ASSERT_TRUE(engine.tick(0, now)) << i;
    }
    engine.apply(change(WatchEventKind::Apply, make_pod("p0")));
    EXPECT_FALSE(engine.tick(0, now + 100ms)) << "three unconfirmed events";
    EXPECT_TRUE(engine.tick(0, now + 500ms));
}

// Events are capped at 2000 rows: a list of 2200 is kept whole with capped null, while 2201 is
// trimmed down to 2000.
TEST(WindowStream, EventsAreTrimmedToTheNewest) {
    // Turns a count of seconds into a time on one fixed day, so a higher count parses to a later
    // time.
    auto stamp = [](int second) {
        return fmt::format("2024-01-01T{:02}:{:02}:{:02}Z", second / 3600, second / 60 % 60,
                           second % 60);
    };
    auto input = input_with(0, 1);
    input.view.sort_column = "lastSeen";
    Window exact(input, event_kind());
    std::vector<ObjectRef> events;
    for (int i = 0; i < 2200; ++i)
        events.push_back(make_event(i, stamp(i)));
    exact.list(events);
    auto untrimmed = exact.tick();
    EXPECT_EQ((*untrimmed)["total"], 2200);
    EXPECT_EQ((*untrimmed)["capped"], nullptr);

    Window window(input, event_kind());
    // 2201 events; the 400 oldest share one time, so uids decide at the boundary.
    events.clear();
    // Events 400 to 2200 each have their own time; 0 to 399 all share second 0.
    for (int i = 0; i < 2201; ++i)
        events.push_back(make_event(i, stamp(i < 400 ? 0 : i)));
    window.list(events);
    auto trimmed = window.tick();
    ASSERT_TRUE(trimmed);
    EXPECT_EQ((*trimmed)["total"], 2000);
    EXPECT_EQ((*trimmed)["capped"], 2000);
    EXPECT_EQ(window.engine().object_count(), 2000u);
    // The newest first: 2200 down to 400 is 1801 events; 199 of the 400 tied ones survive,
    // those with the smallest uids.
    auto page = window.engine().rows_page(0, 2000);
    ASSERT_EQ(page.objects.size(), 2000u);
    // lastSeen sorts by its negated time, so ascending order puts the newest, e02200, first. Among
    // the tied ones, the survivors run up to e00198 at the end.
    EXPECT_EQ(json::parse(page.objects.front())["metadata"]["uid"], "e02200");
    EXPECT_EQ(json::parse(page.objects.back())["metadata"]["uid"], "e00198");

    // Deletions below the cap: capped reads null, trimming stays off.
    for (int i = 2200; i > 2100; --i)
        window.apply(WatchEventKind::Delete, make_event(i, stamp(i)));
    // Removing e02101 to e02200 leaves 1900.
    auto after = window.tick();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["total"], 1900);
    EXPECT_EQ((*after)["capped"], nullptr);
}

// rows_page reads up to 2000 objects per call from a snapshot taken at offset 0, and next is the
// offset to ask for after that. Before any view there is nothing to read.
TEST(WindowStream, RowsPagesFollowTheirSnapshot) {
    Window window(input_with(0, 10));
    EXPECT_EQ(window.engine().rows_page(0, 10).total, 0u) << "before the first view";
    window.list(pods(5000));
    window.tick();
    auto first = window.engine().rows_page(0, 5000);
    EXPECT_EQ(first.total, 5000u);
    EXPECT_EQ(first.next, 2000u);
    ASSERT_EQ(first.objects.size(), 2000u);

    // The order changes (descending now), but later pages read the same snapshot.
    auto input = input_with(0, 10);
    input.view.desc = true;
    window.set(input);
    window.tick();
    // The order is now descending, but this page still reads the earlier ascending snapshot, so it
    // starts at p2000.
    auto second = window.engine().rows_page(first.next, 2000);
    EXPECT_EQ(second.next, 4000u);
    EXPECT_EQ(json::parse(second.objects.front())["metadata"]["name"], "p2000");
    auto last = window.engine().rows_page(4000, 2000);
    EXPECT_EQ(last.next, 5000u);
    EXPECT_EQ(last.objects.size(), 1000u);
    // Offset 0 takes a new snapshot in the new order; deleted objects are left out.
    window.apply(WatchEventKind::Delete, make_pod("p4999"));
    // p4999 was deleted, so the new descending snapshot yields 2 objects for 3 slots, starting at
    // p4998, while total still reads 5000.
    auto fresh = window.engine().rows_page(0, 3);
    EXPECT_EQ(fresh.total, 5000u);
    EXPECT_EQ(fresh.objects.size(), 2u);
    EXPECT_EQ(json::parse(fresh.objects.front())["metadata"]["name"], "p4998");
    // The objects are written into the array as raw JSON text, beside total and next.
    EXPECT_EQ(write_rows_page(RowsPage{1, 1, {"{}"}}), R"({"total":1,"next":1,"objects":[{}]})");
}

} // namespace
} // namespace velor::kube::window
