// Resource windows: the backend keeps every pod or event of the window, orders them with the
// view engine and sends the front end only its visible slice, the objects it lacks and the
// figures of the whole view. The engine below is the window's state; the task feeds it from
// the shared watch, the view and context channel, the rows queue and a 100 ms tick.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "kube/live_list.hpp"
#include "kube/target.hpp"
#include "kube/window/records.hpp"
#include "kube/window/view.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/watch.hpp"

namespace velor::kube::window {

struct WindowInput {
    WindowView view;
    WindowContext context;
};

struct RowsRequest {
    std::uint32_t offset = 0;
    std::uint32_t limit = 0;
    runtime::OneshotSender<RowsPage> reply;
};

inline constexpr std::size_t rows_queue_capacity = 4;
inline constexpr std::uint32_t max_slice_uids = 300;
inline constexpr std::uint32_t max_page_objects = 2000;

// The kind of a target's window: core pods or events.k8s.io events; null for any other.
const WindowKind* window_kind_for(const WatchTarget& target);

// The failure for a target without a window.
AppError no_windowed_list();

// The state of one window and the steps of its task, without any waiting.
class WindowEngine {
public:
    WindowEngine(const WindowKind& kind, WindowInput input);

    // A change of the subscription (not an Error).
    void apply(const SharedWatchEvent& event);
    // An Error of the subscription: the event text to send now, or none when it repeats.
    std::optional<std::string> error_event(const AppError& error, runtime::Instant now);
    // A new view and context pair from the front end; call tick() right after.
    void set_input(WindowInput input);
    // The tick steps: the view event to send, if pacing allows and something changed.
    std::optional<std::string> tick(std::uint32_t acknowledged, runtime::Instant now);
    // A page of full objects in view order, from the paging snapshot.
    RowsPage rows_page(std::uint32_t offset, std::uint32_t limit);

    std::size_t object_count() const { return state_.objects.size(); }
    std::uint32_t last_seq() const { return pacing_.last_seq; }

private:
    struct ViewFigures {
        std::vector<std::uint32_t> chips;
        std::vector<std::string> uids;
        std::vector<std::string> kept;
        std::optional<std::size_t> capped;
        std::uint32_t total = 0;
        std::uint32_t attention = 0;
        std::uint32_t offset = 0;
        bool invalid = false;
        bool operator==(const ViewFigures&) const = default;
    };

    void trim();
    void refresh_order();
    ViewFigures current_figures() const;

    const WindowKind& kind_;
    WindowInput input_;
    ListState state_;
    std::map<std::string, WindowRow> rows_;
    ViewOrder order_result_;
    std::vector<std::string> order_;
    std::map<std::string, std::string> sent_versions_;
    std::optional<ViewFigures> last_sent_;
    std::optional<std::vector<std::string>> rows_snapshot_;
    bool trimmed_ = false;
    SendPacing pacing_;
    std::optional<LastError> last_error_;
    bool has_data_ = false;
    bool send_pending_ = false;
    bool dirty_ = true;
};

// The task of one window; ends when the input channel's senders are gone (the entry was
// removed), the rows queue closes, the subscription ends or an event is refused.
boost::asio::awaitable<void>
window_task(const WindowKind& kind, WindowInput initial, EventSource source, EventSink sink,
            AckCounter acknowledged, runtime::WatchReceiver<WindowInput> input,
            runtime::QueueReceiver<RowsRequest> rows, ListTaskSettings settings = {});

} // namespace velor::kube::window

namespace velor::kube {

// What a window's table entry holds; dropping it ends the window's task.
struct WindowChannels {
    runtime::WatchSender<window::WindowInput> input;
    runtime::QueueSender<window::RowsRequest> rows;
};

// Copies of the senders of a running window, or none (see LiveTable::window_channels).
std::optional<WindowChannels> find_window_channels(const LiveTable& table, std::uint32_t id);

} // namespace velor::kube
