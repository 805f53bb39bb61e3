/*
 * Splits a streamed list answer into its items and parses watch event lines, both without building
 * a tree of the whole text. ListBodyScanner::feed walks each chunk through step, which tracks
 * bracket depth, strings and top-level keys. An element of the top-level "items" array, or the
 * "metadata" object, is captured from its opening bracket until depth falls back to where it
 * started; end_capture then hands the item text to the sink or reads the metadata into info_. Text
 * that spans chunks is gathered in capture_, capped at max_list_item. split_watch_event slices one
 * event line with the same bracket and string scanners.
 */
#include "kube/list_body.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json_read.hpp"

namespace velor::kube {

using nlohmann::json;

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Returns text.size() when only whitespace remains, so callers compare against the size to detect
// the end.
std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at]))
        ++at;
    return at;
}

// The end of the string whose opening quote is at `at` (after its closing quote), or npos.
std::size_t string_end(std::string_view text, std::size_t at) {
    // A backslash skips the next character, so an escaped quote does not close the string; for
    // "a\"b" at 0, index 2 skips 3 and index 5 returns 6.
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// The end of the value that starts at `at`, found by its brackets and strings only; npos when
// it is cut short or is no value.
std::size_t value_end(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return std::string_view::npos;
    if (text[at] == '"')
        return string_end(text, at);
    if (text[at] != '{' && text[at] != '[') {
        // Scalars such as numbers, true or null end at the first delimiter or whitespace. When
        // none follows, find gives npos and min turns it into text.size(). An empty token (end ==
        // at) is no value.
        std::size_t end = text.find_first_of(",}] \t\r\n", at);
        return end == at ? std::string_view::npos : std::min(end, text.size());
    }
    // One counter serves both bracket kinds, so only nesting depth is followed, not whether the
    // pairs match.
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // The string is skipped whole so brackets inside it are not counted; the decrement
            // cancels the loop's increment.
            i = string_end(text, i);
            if (i == std::string_view::npos)
                return i;
            --i;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The value of a JSON string's text (with its quotes); none when it is not one.
std::optional<std::string> string_value(std::string_view token) {
    // Without escapes the quotes are simply stripped. With escapes the token is parsed as JSON so
    // that the decoded key compares correctly. The token always comes from string_end and so
    // carries both quotes.
    if (token.find('\\') == std::string_view::npos)
        return std::string(token.substr(1, token.size() - 2));
    auto value = common::read_peer_json(token);
    if (!value.ok() || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

} // namespace

ListItemTextSink compact_item_sink(std::function<bool(common::CompactJson item)> sink,
                                   common::CompactParseOptions options) {
    // Each call parses one item. A parse failure answers not_json, which fails the whole list
    // answer rather than skipping the item.
    return [sink = std::move(sink), options = std::move(options)](std::string_view text) {
        auto item = common::CompactJson::parse(text, options);
        if (!item)
            return ItemAnswer::not_json;
        return sink(std::move(*item)) ? ItemAnswer::next : ItemAnswer::stop;
    };
}

ListItemTextSink tree_item_sink(ListItemSink sink) {
    return [sink = std::move(sink)](std::string_view text) {
        auto item = common::read_peer_json(text);
        if (!item.ok())
            return ItemAnswer::not_json;
        return sink(std::move(item).value()) ? ItemAnswer::next : ItemAnswer::stop;
    };
}

std::optional<WatchEventText> split_watch_event(std::string_view line) {
    std::size_t at = skip_space(line, 0);
    if (at >= line.size() || line[at] != '{')
        return std::nullopt;
    WatchEventText event;
    bool has_object = false;
    at = skip_space(line, at + 1);
    // An empty object has no "object" member, so it is rejected at once.
    if (at < line.size() && line[at] == '}')
        return std::nullopt; // no object
    for (;;) {
        if (at >= line.size() || line[at] != '"')
            return std::nullopt;
        const std::size_t key_end = string_end(line, at);
        if (key_end == std::string_view::npos)
            return std::nullopt;
        const auto key = string_value(line.substr(at, key_end - at));
        at = skip_space(line, key_end);
        if (!key || at >= line.size() || line[at] != ':')
            return std::nullopt;
        const std::size_t value_at = skip_space(line, at + 1);
        const std::size_t end = value_end(line, value_at);
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view value = line.substr(value_at, end - value_at);
        if (*key == "object") {
            // A later "object" member replaces an earlier one; a non-object value clears
            // has_object.
            has_object = value.front() == '{';
            event.object = has_object ? value : std::string_view();
        } else if (*key == "type") {
            // A type that is not a string leaves the type empty instead of failing the line.
            auto type = value.front() == '"' ? string_value(value) : std::nullopt;
            event.type = type.value_or("");
        }
        at = skip_space(line, end);
        if (at < line.size() && line[at] == ',') {
            at = skip_space(line, at + 1);
            continue;
        }
        if (at >= line.size() || line[at] != '}')
            return std::nullopt;
        break;
    }
    // The line must contain an object member and nothing but whitespace after the closing brace.
    if (!has_object || skip_space(line, at + 1) != line.size())
        return std::nullopt;
    return event;
}

std::optional<std::string> ListBodyScanner::feed(std::string_view chunk) {
    // A capture still open from the previous chunk continues from offset 0 of this one. Otherwise
    // there is no start until begin_capture sets one.
    capture_from_ = capturing() ? 0 : std::string_view::npos;
    for (std::size_t i = 0; i < chunk.size() && !stopped_; ++i) {
        // Inside a value string only quotes and backslashes change state, so the scan jumps to the
        // next one. Keys are still collected character by character.
        if (in_string_ && !escaped_ && !in_key_) {
            // Inside a value's text only a quote or a backslash matters.
            i = chunk.find_first_of("\"\\", i);
            if (i == std::string_view::npos)
                break;
        }
        if (auto failure = step(chunk, i))
            return failure;
    }
    // An item still open at the chunk's end has the rest of the chunk copied into capture_. For an
    // item starting at 100 in a 4096-byte chunk, 3996 bytes are appended.
    if (capturing() && !stopped_) {
        if (capture_.size() + (chunk.size() - capture_from_) > max_list_item)
            return too_long();
        capture_.append(chunk.substr(capture_from_));
    }
    return std::nullopt;
}

std::string ListBodyScanner::too_long() const {
    return fmt::format("{} is longer than {} bytes",
                       capture_kind_ == Capture::item ? "a list item" : "the list metadata",
                       max_list_item);
}

void ListBodyScanner::begin_capture(Capture kind, std::size_t at) {
    capture_kind_ = kind;
    capture_.clear();
    capture_from_ = at;
    capture_depth_ = depth_;
}

std::optional<std::string> ListBodyScanner::end_capture(std::string_view chunk, std::size_t at) {
    // A value that lies within this chunk is read from it without a copy.
    const std::string_view piece = chunk.substr(capture_from_, at + 1 - capture_from_);
    if (capture_.size() + piece.size() > max_list_item)
        return too_long();
    const auto kind = capture_kind_;
    capture_kind_ = Capture::none;
    std::string_view text = piece;
    // Only an item that spanned chunks is joined in capture_; otherwise the sink sees a view into
    // the chunk.
    if (!capture_.empty())
        text = capture_.append(piece);
    auto failure = kind == Capture::item ? hand_over(text) : std::nullopt;
    if (kind == Capture::metadata) {
        auto value = common::read_peer_json(text);
        if (!value.ok())
            failure = "the list metadata is not valid JSON";
        else
            read_metadata(*value);
    }
    capture_.clear();
    return failure;
}

std::optional<std::string> ListBodyScanner::hand_over(std::string_view item_text) {
    const ItemAnswer answer = sink_(item_text);
    if (answer == ItemAnswer::not_json)
        return std::string("a list item is not valid JSON");
    // A stop sets stopped_, which ends feed's loop and its tail copy.
    stopped_ = answer == ItemAnswer::stop;
    return std::nullopt;
}

void ListBodyScanner::read_metadata(const json& metadata) {
    // Each field is taken only when present with the right type, so a missing one keeps its
    // previous value.
    if (!metadata.is_object())
        return;
    if (auto it = metadata.find("continue"); it != metadata.end() && it->is_string())
        info_.continue_token = it->get<std::string>();
    if (auto it = metadata.find("remainingItemCount");
        it != metadata.end() && it->is_number_integer())
        info_.remaining_items = it->get<std::int64_t>();
    if (auto it = metadata.find("resourceVersion"); it != metadata.end() && it->is_string())
        info_.resource_version = it->get<std::string>();
}

std::optional<std::string> ListBodyScanner::step(std::string_view chunk, std::size_t i) {
    const char c = chunk[i];
    if (in_string_) {
        if (escaped_)
            escaped_ = false;
        else if (c == '\\')
            escaped_ = true;
        else if (c == '"')
            in_string_ = false;
        else if (in_key_ && key_.size() <= max_key_kept)
            key_ += c; // only "items" and "metadata" matter: a longer key is neither
        if (!in_string_ && in_key_)
            in_key_ = false;
        return std::nullopt;
    }
    if (is_space(c))
        return std::nullopt;
    // Once the top-level object has closed, any non-space character is an error.
    if (finished_)
        return std::string("the list answer has text after its end");
    if (depth_ == 0) {
        if (c != '{')
            return std::string("the list answer is not a JSON object");
        depth_ = 1;
        key_expected_ = true;
        return std::nullopt;
    }
    // A value starting: in the items array, or as a member of the top-level object.
    if (depth_ == 2 && in_items_ && !capturing() && c != ',' && c != ']') {
        if (c != '{')
            return std::string("a list item is not a JSON object");
        begin_capture(Capture::item, i);
    } else if (depth_ == 1 && value_pending_) {
        value_pending_ = false;
        if (key_ == "items" && c == '[')
            in_items_ = true;
        else if (key_ == "metadata" && c == '{')
            begin_capture(Capture::metadata, i);
    }
    switch (c) {
    case '"':
        in_string_ = true;
        // Only top-level keys are recorded; deeper strings are just passed over.
        if (depth_ == 1 && key_expected_) {
            in_key_ = true;
            key_expected_ = false;
            key_.clear();
        }
        break;
    case ':':
        if (depth_ == 1)
            value_pending_ = true;
        break;
    case ',':
        if (depth_ == 1)
            key_expected_ = true;
        break;
    case '{':
    case '[':
        ++depth_;
        break;
    case '}':
    case ']':
        if (depth_ == 2 && in_items_ && c == ']')
            in_items_ = false;
        --depth_;
        // For metadata the capture starts at depth 1, the brace raises it to 2, and the matching
        // brace returns it to 1, which ends the capture.
        if (capturing() && depth_ == capture_depth_)
            return end_capture(chunk, i);
        if (depth_ == 0)
            finished_ = true;
        break;
    default:
        break;
    }
    return std::nullopt;
}

} // namespace velor::kube
