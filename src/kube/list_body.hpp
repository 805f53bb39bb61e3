// A list answer split into its items as the bytes arrive: each element of the top-level
// "items" array is parsed on its own (or handed over as text) once its text is complete, and
// the top-level "metadata" is read for the page's continue token and resourceVersion; every
// other member is skipped. Only one item's text is held at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/compact_json.hpp"

namespace velor::kube {

// The longest text of one list item (or of the list's metadata) that is held.
inline constexpr std::size_t max_list_item = 64u << 20;

// What one streamed list page gives besides its items.
struct ListPageInfo {
    std::optional<std::string> continue_token; // absent or empty: last page
    std::optional<std::int64_t> remaining_items;
    std::string resource_version;
};

// One raw item of a list page, handed over as soon as its text has arrived; false stops.
using ListItemSink = std::function<bool(nlohmann::json item)>;

// What a sink of item texts tells the scanner: go on, stop, or fail the answer as one whose
// item is not valid JSON.
enum class ItemAnswer { next, stop, not_json };

// One item's text exactly as the server wrote it, handed over as soon as it has arrived: a
// whole JSON object by its brackets and strings, not yet checked otherwise. The view lasts for
// the call only; it points into the chunk fed when the item lies within one.
using ListItemTextSink = std::function<ItemAnswer(std::string_view item_text)>;

// A text sink that reads each item straight into a compact document, without a tree; an item
// that does not parse fails the answer. false from `sink` stops.
ListItemTextSink compact_item_sink(std::function<bool(common::CompactJson item)> sink,
                                   common::CompactParseOptions options = {});
// A text sink that parses each item into a tree for `sink`.
ListItemTextSink tree_item_sink(ListItemSink sink);

class ListBodyScanner {
public:
    explicit ListBodyScanner(ListItemSink sink) : sink_(tree_item_sink(std::move(sink))) {}
    explicit ListBodyScanner(ListItemTextSink sink) : sink_(std::move(sink)) {}

    // A failure text when the body is not a JSON list, an item does not parse or is longer
    // than `max_list_item`.
    std::optional<std::string> feed(std::string_view chunk);

    bool stopped() const { return stopped_; } // the sink asked to stop
    bool complete() const { return finished_; } // the whole answer has been read
    const ListPageInfo& page_info() const { return info_; }

private:
    enum class Capture { none, item, metadata };

    bool capturing() const { return capture_kind_ != Capture::none; }
    std::string too_long() const;
    static constexpr std::size_t max_key_kept = 16;
    void begin_capture(Capture kind, std::size_t at);
    std::optional<std::string> end_capture(std::string_view chunk, std::size_t at);
    std::optional<std::string> hand_over(std::string_view item_text);
    void read_metadata(const nlohmann::json& metadata);
    std::optional<std::string> step(std::string_view chunk, std::size_t i);

    ListItemTextSink sink_;
    ListPageInfo info_;
    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool in_key_ = false;
    bool key_expected_ = false;
    bool value_pending_ = false;
    bool in_items_ = false;
    bool finished_ = false;
    bool stopped_ = false;
    std::string key_;
    Capture capture_kind_ = Capture::none;
    std::size_t capture_depth_ = 0;
    std::size_t capture_from_ = std::string_view::npos;
    std::string capture_;
};

// A watch event line split without a tree: its type (empty when it has none) and its
// object's text as the server wrote it, a view into the line for CompactJson::parse. The line
// must be one JSON object whose "object" member is an object; its other members are checked by
// their brackets and strings only, the object's text not at all (its parser does that). Of a
// member given twice the last counts.
struct WatchEventText {
    std::string type;
    std::string_view object;
};
std::optional<WatchEventText> split_watch_event(std::string_view line);

} // namespace velor::kube
