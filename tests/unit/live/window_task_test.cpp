// The window task on a synthetic stream: a new view is answered without waiting for the
// tick, rows requests are answered from the task, and dropping the channels ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../runtime/harness.hpp"
#include "kube/window/pods.hpp"
#include "kube/window/stream.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"

namespace velor::kube::window {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Builds the smallest Pod the task is given here: the uid is "uid-" plus the name, so expectations
// can name rows by uid. The object is shared and const, so a pushed event and the task's list can
// both refer to it.
ObjectRef pod(const std::string& name) {
    json object = {
        {"apiVersion", "v1"},
        {"kind", "Pod"},
        {"metadata",
         {{"uid", "uid-" + name}, {"name", name}, {"namespace", "ns"}, {"resourceVersion", "1"}}}};
    return std::make_shared<const WatchedObject>(std::move(object), false);
}

class WindowTask : public ::testing::Test {
protected:
    // Wires a running window task to queues the test controls. Events go through a 64-slot queue
    // whose sender stays in events_. The initial view sorts by name with limit 1, so each view
    // message carries exactly one uid. The input and rows senders are kept in channels_, and the
    // receivers are subscribed before the task is spawned.
    WindowTask() {
        auto events = runtime::bounded_queue<std::optional<SharedWatchEvent>>(64);
        events_.emplace(std::move(events.first));
        auto queue = std::make_shared<runtime::QueueReceiver<std::optional<SharedWatchEvent>>>(
            std::move(events.second));
        // The lambda's captures live in the lambda object, not in the coroutine frame, so the
        // receiver is copied into a local before the first co_await. That keeps it alive even if
        // the EventSource object is gone while the coroutine is suspended.
        EventSource source = [queue]() -> boost::asio::awaitable<std::optional<SharedWatchEvent>> {
            auto held = queue;
            auto next = co_await held->recv();
            // An empty result from recv means the queue has ended, and the source reports that as
            // nullopt. Otherwise the inner optional event is passed through unchanged.
            if (!next)
                co_return std::nullopt;
            co_return std::move(*next);
        };
        WindowInput initial;
        initial.view.sort_column = "name";
        initial.view.limit = 1;
        auto rows = runtime::bounded_queue<RowsRequest>(rows_queue_capacity);
        channels_.emplace(
            WindowChannels{runtime::WatchSender<WindowInput>(initial), std::move(rows.first)});
        // The receivers are held in a shared pointer so that the copy-capturing spawn lambda can
        // still move them into window_task.
        auto receivers = std::make_shared<
            std::pair<runtime::WatchReceiver<WindowInput>, runtime::QueueReceiver<RowsRequest>>>(
            channels_->input.subscribe(), std::move(rows.second));
        ListTaskSettings settings;
        // With the manual clock, ticks happen only when the test advances it.
        settings.clock = &clock_;
        // The sink runs on runtime threads while the test reads sent_, so each message is parsed
        // and stored under mutex_. It returns true for every message.
        auto sink = [this](std::string text) {
            std::lock_guard lock(mutex_);
            sent_.push_back(json::parse(text));
            return true;
        };
        task_ = runtime::Task::spawn(runtime_.executor(), [=, ack = ack_]() mutable {
            return window_task(pod_kind(), initial, std::move(source), std::move(sink),
                               std::move(ack), std::move(receivers->first),
                               std::move(receivers->second), settings);
        });
    }
    // Aborting and then waiting until the task has finished means the sink and clock are no longer
    // in use when mutex_, sent_ and clock_ are destroyed.
    ~WindowTask() override {
        task_.abort();
        runtime::test::eventually([&] { return task_.is_finished(); });
    }

    // The event queue holds 64 entries and these tests push far fewer, so try_send is expected to
    // succeed without waiting.
    void push(WatchEventKind kind, ObjectRef object = nullptr) {
        SharedWatchEvent event;
        event.kind = kind;
        event.object = std::move(object);
        ASSERT_TRUE(events_->try_send(std::move(event)));
    }
    std::vector<json> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Waits until at least count messages have arrived. The caller asserts on the result.
    bool sent_count(std::size_t count) {
        return runtime::test::eventually([&] { return sent().size() >= count; });
    }

    runtime::Runtime runtime_{2};
    runtime::ManualClock clock_;
    AckCounter ack_ = make_ack_counter();
    std::optional<runtime::QueueSender<std::optional<SharedWatchEvent>>> events_;
    // Kept in an optional so the test can reset it, dropping both the input sender and the rows
    // sender.
    std::optional<WindowChannels> channels_;
    runtime::Task task_;
    std::mutex mutex_;
    std::vector<json> sent_;
};

TEST_F(WindowTask, AnswersViewsAndRowsAndEndsWithItsChannels) {
    // Init, two InitApply events and InitDone make up the initial list of pods a and b.
    push(WatchEventKind::Init);
    push(WatchEventKind::InitApply, pod("a"));
    push(WatchEventKind::InitApply, pod("b"));
    push(WatchEventKind::InitDone);
    // The first view follows the first tick after the task has taken the list.
    for (int ticks = 0; ticks < 50 && sent().empty(); ++ticks) {
        // The clock is advanced only once the task is sleeping on it, so the advance is not lost.
        // Up to 50 ticks are given because the task may not have taken the list by the first tick.
        ASSERT_TRUE(runtime::test::eventually([&] { return clock_.sleepers() >= 1; }));
        clock_.advance(100ms);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(sent_count(1));
    // The view is sorted by name with limit 1, so only the first pod, a, is sent.
    EXPECT_EQ(sent()[0]["uids"], json::array({"uid-a"}));

    // The new slice goes out at once, with no tick.
    channels_->input.modify([](WindowInput& input) { input.view.offset = 1; });
    ASSERT_TRUE(sent_count(2));
    EXPECT_EQ(sent()[1]["uids"], json::array({"uid-b"}));
    EXPECT_EQ(sent()[1]["objects"].size(), 1u);

    auto reply = runtime::oneshot<RowsPage>();
    // The rows reply comes from the task and covers both pods (total 2), even though the view
    // limit is 1.
    ASSERT_TRUE(channels_->rows.try_send(RowsRequest{0, 10, std::move(reply.first)}));
    // Drives the receive on the runtime until it completes. A dropped reply sender would give
    // nullopt and fail the assertion.
    auto page = runtime::test::run_to_end(
        runtime_.executor(), [](auto receiver) -> boost::asio::awaitable<std::optional<RowsPage>> {
            co_return co_await receiver.recv();
        }(std::move(reply.second)));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->total, 2u);
    EXPECT_EQ(page->objects.size(), 2u);

    // Dropping both senders ends the task without an abort.
    channels_.reset();
    EXPECT_TRUE(runtime::test::eventually([&] { return task_.is_finished(); }));
}

} // namespace
} // namespace velor::kube::window
