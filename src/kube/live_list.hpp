// Live-list delivery: the object set of a list kept from shared-watch events, the pacing that
// holds sends back while the front end does not keep up, the suppression of repeated errors,
// the numbered events, and the task of one list. Resource windows keep their objects and pace
// their sends with the same pieces.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "kube/live_table.hpp"
#include "kube/shared.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"
#include "runtime/task.hpp"

namespace velor::kube {

struct ListObject {
    std::size_t stream = 0;
    ObjectRef object; // has a uid and a sanitised text
};

using ListObjects = std::map<std::string, ListObject>; // by uid

struct ListState {
    ListObjects objects;
    std::map<std::size_t, ListObjects> initial_lists; // by stream; moved into objects when done
    std::map<std::string, ObjectRef> pending_upserts;
    std::set<std::string> pending_deletes;
    bool reset_pending = false;
};

// Applies one change of stream `stream` (never an Error). Objects without a uid, and ones
// that cannot leave the backend, are ignored.
void record_watch_change(ListState& state, std::size_t stream, WatchEventKind kind,
                         const ObjectRef& object);

struct SendPacing {
    std::uint32_t last_seq = 0;
    std::optional<runtime::Instant> last_send; // of the last reset or batch
};

// Up to two sent events may be unconfirmed; beyond that a send waits until 500 ms have
// passed since the last paced send.
bool may_send_batch(const SendPacing& pacing, std::uint32_t acknowledged, runtime::Instant now);

struct LastError {
    std::string message;
    runtime::Instant at;
};

// The error to send, or none when the same message went out less than 5 s ago.
std::optional<AppError> suppress_repeated_error(std::optional<LastError>& last,
                                                const AppError& error, runtime::Instant now);

struct ListEvent {
    enum class Type { reset, reset_begin, reset_chunk, reset_end, batch, error };
    Type type = Type::batch;
    std::vector<ObjectRef> items;     // reset, reset_chunk
    std::vector<ObjectRef> upserts;   // batch
    std::vector<std::string> deletes; // batch
    std::optional<AppError> error;    // error
};

inline constexpr std::size_t reset_chunk_size = 500;

// The events of one paced send, taken out of the state: a reset (in chunks beyond 500
// objects) when one is pending, else a batch of the pending changes, else nothing.
std::vector<ListEvent> take_paced_events(ListState& state);

// The compact JSON text of an event: seq, type, then the variant's members.
std::string list_event_text(const ListEvent& event, std::uint32_t seq);

// The numbered error event to send for `error`, or none while it repeats the last one (see
// suppress_repeated_error).
std::optional<std::string> error_event_text(std::optional<LastError>& last, SendPacing& pacing,
                                            const AppError& error, runtime::Instant now);

// Hands one event text to the front end; false when it no longer reaches it.
using EventSink = std::function<bool(std::string text)>;

// The events of a list's subscription: `source()` waits for the next one (none when the stream
// has ended); `poll()` takes one that is already buffered, without waiting, where the source
// can (a replayed snapshot is then applied without a select per object).
class EventSource {
public:
    using Next = std::function<boost::asio::awaitable<std::optional<SharedWatchEvent>>()>;
    using Poll = std::function<std::optional<SharedWatchEvent>()>;

    EventSource() = default;
    template <class F>
    requires std::is_convertible_v<F, Next> EventSource(F next) : next_(std::move(next)) {}
    EventSource(Next next, Poll poll) : next_(std::move(next)), poll_(std::move(poll)) {}

    boost::asio::awaitable<std::optional<SharedWatchEvent>> operator()() const { return next_(); }
    std::optional<SharedWatchEvent> poll() const {
        return poll_ ? poll_() : std::optional<SharedWatchEvent>();
    }

private:
    Next next_;
    Poll poll_;
};

// The most buffered events taken at once before the task gives the tick its turn again.
inline constexpr std::size_t poll_burst = 4096;

// A source reading a shared-watch subscription (which never ends).
EventSource subscription_source(SharedWatchSubscription subscription);

struct ListTaskSettings {
    runtime::Clock* clock = &runtime::system_clock();
    runtime::RandomSource* random = &runtime::os_random();
};

// The task of one live list: applies events, sends errors at once and resets and batches on
// a 100 ms tick while the acknowledgements keep up. Ends when the source ends or the sink
// refuses an event.
boost::asio::awaitable<void> run_list_watch(EventSource source, EventSink sink,
                                            AckCounter acknowledged,
                                            ListTaskSettings settings = {});

} // namespace velor::kube
