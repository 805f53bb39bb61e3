#include "kube/live_list.hpp"

#include <chrono>
#include <iterator>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "kube/sanitize.hpp"
#include "runtime/select.hpp"

namespace velor::kube {

namespace {

constexpr auto tick_period = std::chrono::milliseconds(100);
constexpr auto held_back_limit = std::chrono::milliseconds(500);
constexpr auto repeat_window = std::chrono::seconds(5);
constexpr std::uint32_t unconfirmed_allowed = 2;

// Objects that can leave the backend: a uid and a sanitised text.
bool is_listable(const ObjectRef& object) {
    return object && !object->uid().empty() && object->sanitized_text().has_value();
}

std::string_view type_name(ListEvent::Type type) {
    switch (type) {
    case ListEvent::Type::reset:
        return "reset";
    case ListEvent::Type::reset_begin:
        return "resetBegin";
    case ListEvent::Type::reset_chunk:
        return "resetChunk";
    case ListEvent::Type::reset_end:
        return "resetEnd";
    case ListEvent::Type::batch:
        return "batch";
    case ListEvent::Type::error:
        return "error";
    }
    return "error";
}

// Reserved at once: a reset chunk of 500 objects grown by doubling would copy itself again and
// again and free large blocks as it goes.
void append_objects(std::string& out, std::string_view key, const std::vector<ObjectRef>& objects) {
    std::size_t size = out.size() + key.size() + 6 + objects.size();
    for (const auto& object : objects)
        size += object->sanitized_text()->size();
    out.reserve(size);
    out += ",\"";
    out += key;
    out += "\":[";
    bool first = true;
    for (const auto& object : objects) {
        if (!first)
            out += ',';
        first = false;
        out += *object->sanitized_text();
    }
    out += ']';
}

std::vector<ObjectRef> objects_of(ListObjects::const_iterator first,
                                  ListObjects::const_iterator last) {
    std::vector<ObjectRef> objects;
    objects.reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first)
        objects.push_back(first->second.object);
    return objects;
}

ListEvent reset_event(ListEvent::Type type, std::vector<ObjectRef> items = {}) {
    ListEvent event;
    event.type = type;
    event.items = std::move(items);
    return event;
}

} // namespace

void record_watch_change(ListState& state, std::size_t stream, WatchEventKind kind,
                         const ObjectRef& object) {
    switch (kind) {
    case WatchEventKind::Apply: {
        if (!is_listable(object))
            return;
        std::string uid(object->uid());
        state.pending_deletes.erase(uid);
        state.objects[uid] = ListObject{stream, object};
        state.pending_upserts[std::move(uid)] = object;
        return;
    }
    case WatchEventKind::Delete: {
        if (!object || object->uid().empty())
            return;
        std::string uid(object->uid());
        state.objects.erase(uid);
        state.pending_upserts.erase(uid);
        state.pending_deletes.insert(std::move(uid));
        return;
    }
    case WatchEventKind::Init:
        state.initial_lists[stream].clear();
        return;
    case WatchEventKind::InitApply:
        if (is_listable(object))
            state.initial_lists[stream].insert_or_assign(std::string(object->uid()),
                                                         ListObject{stream, object});
        return;
    case WatchEventKind::InitDone: {
        ListObjects listed;
        if (auto it = state.initial_lists.find(stream); it != state.initial_lists.end()) {
            listed.swap(it->second);
            state.initial_lists.erase(it);
        }
        std::erase_if(state.objects,
                      [stream](const auto& entry) { return entry.second.stream == stream; });
        // The listed entries move over as they are; the uids another stream holds too are
        // taken over by this list.
        state.objects.merge(listed);
        for (auto& [uid, entry] : listed)
            state.objects.insert_or_assign(uid, std::move(entry));
        state.reset_pending = true;
        return;
    }
    case WatchEventKind::Error:
        return;
    }
}

bool may_send_batch(const SendPacing& pacing, std::uint32_t acknowledged, runtime::Instant now) {
    std::uint32_t unconfirmed = pacing.last_seq > acknowledged ? pacing.last_seq - acknowledged : 0;
    if (unconfirmed <= unconfirmed_allowed)
        return true;
    if (!pacing.last_send)
        return true;
    return now - *pacing.last_send >= held_back_limit;
}

std::optional<AppError> suppress_repeated_error(std::optional<LastError>& last,
                                                const AppError& error, runtime::Instant now) {
    if (last && last->message == error.message() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - last->at) < repeat_window)
        return std::nullopt;
    last = LastError{error.message(), now};
    return error;
}

std::vector<ListEvent> take_paced_events(ListState& state) {
    std::vector<ListEvent> events;
    if (state.reset_pending) {
        state.reset_pending = false;
        state.pending_upserts.clear();
        state.pending_deletes.clear();
        if (state.objects.size() <= reset_chunk_size) {
            events.push_back(reset_event(ListEvent::Type::reset,
                                         objects_of(state.objects.begin(), state.objects.end())));
            return events;
        }
        events.push_back(reset_event(ListEvent::Type::reset_begin));
        for (auto at = state.objects.begin(); at != state.objects.end();) {
            auto end = at;
            for (std::size_t n = 0; n < reset_chunk_size && end != state.objects.end(); ++n)
                ++end;
            events.push_back(reset_event(ListEvent::Type::reset_chunk, objects_of(at, end)));
            at = end;
        }
        events.push_back(reset_event(ListEvent::Type::reset_end));
        return events;
    }
    if (state.pending_upserts.empty() && state.pending_deletes.empty())
        return events;
    ListEvent batch;
    batch.type = ListEvent::Type::batch;
    for (auto& [uid, object] : state.pending_upserts)
        batch.upserts.push_back(std::move(object));
    batch.deletes.assign(state.pending_deletes.begin(), state.pending_deletes.end());
    state.pending_upserts.clear();
    state.pending_deletes.clear();
    events.push_back(std::move(batch));
    return events;
}

std::string list_event_text(const ListEvent& event, std::uint32_t seq) {
    std::string out = fmt::format(R"({{"seq":{},"type":"{}")", seq, type_name(event.type));
    switch (event.type) {
    case ListEvent::Type::reset:
    case ListEvent::Type::reset_chunk:
        append_objects(out, "items", event.items);
        break;
    case ListEvent::Type::batch: {
        append_objects(out, "upserts", event.upserts);
        out += ",\"deletes\":";
        out += nlohmann::json(event.deletes).dump();
        break;
    }
    case ListEvent::Type::error:
        if (event.error)
            serialize_error_field(out, *event.error);
        break;
    default:
        break;
    }
    out += '}';
    return out;
}

std::optional<std::string> error_event_text(std::optional<LastError>& last, SendPacing& pacing,
                                            const AppError& error, runtime::Instant now) {
    auto sent = suppress_repeated_error(last, error, now);
    if (!sent)
        return std::nullopt;
    ListEvent event;
    event.type = ListEvent::Type::error;
    event.error = std::move(sent);
    return list_event_text(event, ++pacing.last_seq);
}

EventSource subscription_source(SharedWatchSubscription subscription) {
    auto shared = std::make_shared<SharedWatchSubscription>(std::move(subscription));
    return EventSource(
        [shared]() -> boost::asio::awaitable<std::optional<SharedWatchEvent>> {
            auto held = shared;
            auto event = co_await held->next();
            co_return std::optional<SharedWatchEvent>(std::move(event));
        },
        [shared] { return shared->try_next(); });
}

namespace {

// What the two halves of a list task share; it lives in the task's frame, and the halves run
// on one strand (see run_list_watch), so it needs no lock.
struct ListTask {
    EventSource source;
    EventSink sink;
    AckCounter acknowledged;
    runtime::Clock& clock;
    ListState state;
    SendPacing pacing;
    std::optional<LastError> last_error;

    // Applies one event; false once the front end is gone.
    bool apply(const SharedWatchEvent& event) {
        if (event.kind != WatchEventKind::Error) {
            record_watch_change(state, event.stream, event.kind, event.object);
            return true;
        }
        if (!event.error)
            return true;
        auto text = error_event_text(last_error, pacing, *event.error, clock.now());
        return !text || sink(std::move(*text));
    }

    // The paced send of one tick; false once the front end is gone.
    bool send_paced() {
        auto now = clock.now();
        if (!may_send_batch(pacing, acknowledged->load(), now))
            return true;
        auto events = take_paced_events(state);
        if (events.empty())
            return true;
        pacing.last_send = now;
        for (const auto& event : events) {
            if (!sink(list_event_text(event, ++pacing.last_seq)))
                return false;
        }
        return true;
    }
};

// Applies events as they come (errors go out at once). Ends when the source ends or the
// sink refuses an error.
boost::asio::awaitable<void> apply_events(ListTask& task) {
    for (;;) {
        std::size_t taken = 0;
        for (; taken < poll_burst; ++taken) {
            auto event = task.source.poll();
            if (!event)
                break;
            if (!task.apply(*event))
                co_return;
        }
        if (taken == poll_burst) {
            // A long replay: the tick gets its turn before the next burst.
            co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                       boost::asio::use_awaitable);
            continue;
        }
        auto event = co_await task.source();
        if (!event || !task.apply(*event))
            co_return;
    }
}

// Sends resets and batches on the tick while the acknowledgements keep up. Ends when the
// sink refuses an event.
boost::asio::awaitable<void> send_on_ticks(ListTask& task) {
    runtime::Interval ticks(task.clock, tick_period);
    for (;;) {
        co_await ticks.tick();
        if (!task.send_paced())
            co_return;
    }
}

} // namespace

// The two halves run side by side for the task's whole life, so an event wakes only the half
// that applies it: racing the next event against the next tick anew for every event cost
// more than applying it.
boost::asio::awaitable<void> run_list_watch(EventSource source, EventSink sink,
                                            AckCounter acknowledged, ListTaskSettings settings) {
    ListTask task{std::move(source), std::move(sink), std::move(acknowledged), *settings.clock,
                  {}, {}, {}};
    auto events = apply_events(task);
    auto sends = send_on_ticks(task);
    co_await runtime::select(std::move(events), std::move(sends));
}

} // namespace velor::kube
