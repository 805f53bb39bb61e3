/*
 * Runs the windowed list of one watched kind. A coroutine feeds watch events, view input changes,
 * page requests and a 100 ms timer into a WindowEngine, and passes the texts the engine returns to
 * the sink. The engine records watch changes as they come. On a tick with pending changes it trims
 * to the kind's row cap and marks the order dirty, and it recomputes the order only when a send is
 * allowed. Each sent view carries the slice of uids, the kept uids, and only those objects whose
 * resource version differs from the last send; a view identical to the last one is not resent.
 * Page requests read from a snapshot of the order.
 */
#include "kube/window/stream.hpp"

#include <algorithm>
#include <chrono>
#include <compare>
#include <set>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kube/window/events.hpp"
#include "kube/window/pods.hpp"
#include "runtime/select.hpp"

namespace velor::kube::window {

namespace {

constexpr auto tick_period = std::chrono::milliseconds(100);

std::string_view resource_version_of(const ObjectRef& object) {
    return text_at(object->view(), {"metadata", "resourceVersion"});
}

// The settings and context that shape the order; offset, limit and keep do not.
bool same_order_input(const WindowInput& a, const WindowInput& b) {
    const auto& va = a.view;
    const auto& vb = b.view;
    return a.context == b.context && va.filter == vb.filter &&
           va.case_sensitive == vb.case_sensitive && va.regex == vb.regex && va.quick == vb.quick &&
           va.sort_column == vb.sort_column && va.desc == vb.desc && va.pin == vb.pin;
}

void append_texts(std::string& out, const std::vector<std::string>& texts) {
    out += nlohmann::json(texts).dump();
}

} // namespace

// Pods match only in the core group (empty group name) and events only in events.k8s.io; any other
// target gets null.
const WindowKind* window_kind_for(const WatchTarget& target) {
    if (target.group.empty() && target.plural == "pods")
        return &pod_kind();
    if (target.group == "events.k8s.io" && target.plural == "events")
        return &event_kind();
    return nullptr;
}

AppError no_windowed_list() {
    return AppError::make(ErrorCode::invalid_input, "This kind has no windowed list.");
}

WindowEngine::WindowEngine(const WindowKind& kind, WindowInput input)
    : kind_(kind), input_(std::move(input)) {}

// This only records the change. Trimming, ordering and sending all wait for tick.
void WindowEngine::apply(const SharedWatchEvent& event) {
    record_watch_change(state_, event.stream, event.kind, event.object);
}

std::optional<std::string> WindowEngine::error_event(const AppError& error, runtime::Instant now) {
    return error_event_text(last_error_, pacing_, error, now);
}

void WindowEngine::set_input(WindowInput input) {
    if (!same_order_input(input_, input))
        dirty_ = true;
    input_ = std::move(input);
    send_pending_ = true;
}

// Trims only once objects exceed the cap by more than a tenth, then cuts back to exactly the cap.
// With a cap of 1000, trimming starts at 1101 objects. Objects are sorted by trim key, largest
// first with ties broken by uid, and the first cap are kept. std::strong_order gives doubles, NaN
// included, a total order.
void WindowEngine::trim() {
    auto cap = kind_.row_cap();
    if (!cap || state_.objects.size() <= cap->cap + cap->cap / 10)
        return;
    std::vector<std::pair<double, const std::string*>> keys;
    keys.reserve(state_.objects.size());
    for (const auto& [uid, entry] : state_.objects)
        keys.emplace_back(cap->trim_key(entry.object->view()), &uid);
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        auto order = std::strong_order(b.first, a.first); // the largest key first
        if (order != 0)
            return order < 0;
        return *a.second < *b.second;
    });
    std::unordered_set<std::string> keep;
    // The early return guarantees that keys holds more than cap entries, so keys[i] stays in
    // range.
    for (std::size_t i = 0; i < cap->cap; ++i)
        keep.insert(*keys[i].second);
    std::erase_if(state_.objects, [&](const auto& entry) { return !keep.contains(entry.first); });
    trimmed_ = true;
}

// Drops cached rows of deleted objects and rebuilds a row only for a new uid or a changed
// resourceVersion, so unchanged objects keep their facts. The rows, objects and uids vectors run
// in parallel. apply_window_view returns positions into them, which are mapped back to uids here.
void WindowEngine::refresh_order() {
    std::erase_if(rows_, [&](const auto& entry) { return !state_.objects.contains(entry.first); });
    std::vector<const WindowRow*> rows;
    std::vector<common::JsonView> objects;
    std::vector<const std::string*> uids;
    rows.reserve(state_.objects.size());
    objects.reserve(state_.objects.size());
    uids.reserve(state_.objects.size());
    for (const auto& [uid, entry] : state_.objects) {
        auto object = entry.object->view();
        auto it = rows_.find(uid);
        if (it == rows_.end() || it->second.resource_version != resource_version_of(entry.object))
            it = rows_.insert_or_assign(uid, make_window_row(kind_, object)).first;
        rows.push_back(&it->second);
        objects.push_back(object);
        uids.push_back(&uid);
    }
    auto lookups = build_context_lookups(input_.context);
    order_result_ = apply_window_view(kind_, rows, objects, lookups, input_.view);
    order_.clear();
    order_.reserve(order_result_.order.size());
    for (std::size_t position : order_result_.order)
        order_.push_back(*uids[position]);
}

// The offset is clamped to total, and the slice length is capped by both limit and max_slice_uids.
// Example: total 50, offset 40 and limit 20 give positions 40 to 49. Kept lists each keep uid that
// still exists and is outside the slice, once only.
WindowEngine::ViewFigures WindowEngine::current_figures() const {
    ViewFigures figures;
    const auto total = static_cast<std::uint32_t>(order_.size());
    const auto& view = input_.view;
    figures.total = total;
    figures.offset = std::min(view.offset, total);
    auto end = std::min<std::uint64_t>(total, std::uint64_t{figures.offset} +
                                                  std::min(view.limit, max_slice_uids));
    figures.uids.assign(order_.begin() + figures.offset, order_.begin() + end);
    std::set<std::string_view> listed(figures.uids.begin(), figures.uids.end());
    for (const auto& uid : view.keep) {
        if (state_.objects.contains(uid) && listed.insert(uid).second)
            figures.kept.push_back(uid);
    }
    // The cap is reported only after a trim has happened and while the object count is still at
    // least the cap.
    if (auto cap = kind_.row_cap(); cap && trimmed_ && state_.objects.size() >= cap->cap)
        figures.capped = cap->cap;
    figures.chips = order_result_.counts;
    figures.attention = order_result_.attention;
    figures.invalid = order_result_.invalid;
    return figures;
}

// The pending sets are cleared because the state already holds their effect. They serve only to
// trigger trimming and to mark the order dirty and a send due. Nothing is sent before the first
// data arrives, or while pacing against the acknowledged count refuses it.
std::optional<std::string> WindowEngine::tick(std::uint32_t acknowledged, runtime::Instant now) {
    if (state_.reset_pending || !state_.pending_upserts.empty() ||
        !state_.pending_deletes.empty()) {
        state_.pending_upserts.clear();
        state_.pending_deletes.clear();
        state_.reset_pending = false;
        trim();
        has_data_ = send_pending_ = dirty_ = true;
    }
    if (!has_data_ || !send_pending_ || !may_send_batch(pacing_, acknowledged, now))
        return std::nullopt;
    if (dirty_) {
        refresh_order();
        dirty_ = false;
    }
    send_pending_ = false;

    auto figures = current_figures();
    std::map<std::string, std::string> sent;
    std::vector<std::string_view> objects;
    for (const auto* list : {&figures.uids, &figures.kept}) {
        for (const auto& uid : *list) {
            const auto& object = state_.objects.at(uid).object;
            auto version = resource_version_of(object);
            auto before = sent_versions_.find(uid);
            // Only new or changed objects carry their text. sent_versions_ is replaced whole
            // later, so a uid that leaves the view and comes back is sent in full again.
            if (before == sent_versions_.end() || before->second != version)
                objects.push_back(*object->sanitized_text());
            sent.emplace(uid, std::string(version));
        }
    }
    // With no new objects and the same figures, nothing is sent and the sequence number does not
    // advance.
    if (objects.empty() && last_sent_ && *last_sent_ == figures)
        return std::nullopt;

    sent_versions_ = std::move(sent);
    pacing_.last_send = now;
    std::string out = fmt::format(R"({{"seq":{},"type":"view","total":{},"attention":{},"chips":)",
                                  ++pacing_.last_seq, figures.total, figures.attention);
    out += nlohmann::json(figures.chips).dump();
    out += fmt::format(R"(,"invalid":{},"capped":{},"offset":{},"uids":)", figures.invalid,
                       figures.capped ? std::to_string(*figures.capped) : std::string("null"),
                       figures.offset);
    append_texts(out, figures.uids);
    out += ",\"kept\":";
    append_texts(out, figures.kept);
    out += ",\"objects\":[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (i > 0)
            out += ',';
        out += objects[i];
    }
    out += "]}";
    last_sent_ = std::move(figures);
    return out;
}

// A request at offset 0, or the first request, snapshots the current order, so later pages walk a
// stable list while the live order moves. Uids deleted since the snapshot are skipped, so a page
// may hold fewer objects than its range. next is the range end: total 30, offset 20 and limit 25
// (within max_page_objects) give next 30.
RowsPage WindowEngine::rows_page(std::uint32_t offset, std::uint32_t limit) {
    if (offset == 0 || !rows_snapshot_)
        rows_snapshot_ = order_;
    const auto& snapshot = *rows_snapshot_;
    RowsPage page;
    page.total = static_cast<std::uint32_t>(snapshot.size());
    auto start = std::min(offset, page.total);
    auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        page.total, std::uint64_t{start} + std::min(limit, max_page_objects)));
    for (auto i = start; i < end; ++i) {
        auto it = state_.objects.find(snapshot[i]);
        if (it != state_.objects.end())
            page.objects.emplace_back(*it->second.object->sanitized_text());
    }
    page.next = end;
    return page;
}

boost::asio::awaitable<void>
window_task(const WindowKind& kind, WindowInput initial, EventSource source, EventSink sink,
            AckCounter acknowledged, runtime::WatchReceiver<WindowInput> input,
            runtime::QueueReceiver<RowsRequest> rows, ListTaskSettings settings) {
    runtime::Clock& clock = *settings.clock;
    runtime::Interval ticks(clock, tick_period);
    WindowEngine engine(kind, std::move(initial));
    // Applies one event; false once the front end is gone.
    auto apply = [&](const SharedWatchEvent& event) {
        if (event.kind != WatchEventKind::Error) {
            engine.apply(event);
            return true;
        }
        if (!event.error)
            return true;
        auto text = engine.error_event(*event.error, clock.now());
        return !text || sink(std::move(*text));
    };
    for (;;) {
        // Up to poll_burst already queued events are taken without waiting before the task selects
        // among its sources.
        for (std::size_t taken = 0; taken < poll_burst; ++taken) {
            auto event = source.poll();
            if (!event)
                break;
            if (!apply(*event))
                co_return;
        }
        auto next_event = source();
        auto next_input = input.changed();
        auto next_request = rows.recv();
        auto next_tick = ticks.tick();
        auto ready = co_await runtime::select_fair(*settings.random, std::move(next_event),
                                                   std::move(next_input), std::move(next_request),
                                                   std::move(next_tick));
        // An empty result means that source is closed, and the task ends. Events and page requests
        // loop straight back, while an input change or a tick falls through to engine.tick, so a
        // new view can go out at once.
        switch (ready.index()) {
        case 0: {
            auto& event = std::get<0>(ready);
            if (!event || !apply(*event))
                co_return;
            continue;
        }
        case 1:
            if (!std::get<1>(ready))
                co_return;
            engine.set_input(input.borrow_and_update());
            break;
        case 2: {
            auto& request = std::get<2>(ready);
            if (!request)
                co_return;
            request->reply.send(engine.rows_page(request->offset, request->limit));
            continue;
        }
        default:
            break;
        }
        auto text = engine.tick(acknowledged->load(), clock.now());
        if (text && !sink(std::move(*text)))
            co_return;
    }
}

} // namespace velor::kube::window

namespace velor::kube {

// Returns the table's channels for the id, or none when the table has none for it.
std::optional<WindowChannels> find_window_channels(const LiveTable& table, std::uint32_t id) {
    auto channels = table.window_channels(id);
    if (!channels)
        return std::nullopt;
    return *channels;
}

} // namespace velor::kube
