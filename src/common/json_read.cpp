/*
 * Reads JSON through nlohmann's SAX parser, and StrictHandler builds the value itself, so that it
 * can refuse repeated keys and deep nesting, leave out members that select skips, and note
 * repeats. Both TrackingIterators write their new position into one pointer owned by read_json.
 * The handler reads that pointer to learn how many bytes the parser has consumed, and
 * PositionCounter or position_text turn that count into a line and column. The first failure the
 * handler records wins, and read_json returns it in place of the parser's bare false.
 */
#include "common/json_read.hpp"

#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/debug_text.hpp"

namespace velor::common {

namespace {

using nlohmann::json;

// A character iterator that records how far the parser has read, so that errors found in the
// SAX callbacks (which get no position) can still name one.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    // `frontier` is shared by the begin and end iterators and by the handler, so every advance is
    // seen at once by the callbacks.
    TrackingIterator(const char* p, const char** frontier) : p_(p), frontier_(frontier) {}

    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        ++p_;
        *frontier_ = p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    // Only the position is compared, so any iterator equals `last` once it reaches the end of the
    // text.
    bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

private:
    const char* p_ = nullptr;
    const char** frontier_ = nullptr;
};

// Line and column (both from 1, the column in bytes) of the byte at `offset`.
std::string position_text(std::string_view text, std::size_t offset) {
    // An offset past the end is clamped, so it names the place just after the last byte.
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("line {} column {}", line, offset - line_start + 1);
}

// Line and column of offsets asked for in increasing order, counted on from the last one, so
// that naming many positions costs one pass over the text.
class PositionCounter {
public:
    explicit PositionCounter(std::string_view text) : text_(text) {}

    std::string text_at(std::size_t offset) {
        offset = std::min(offset, text_.size());
        // An earlier offset restarts the count from the start of the text, so an out-of-order
        // request still gets the right answer, only at the cost of a fresh pass.
        if (offset < counted_) {
            counted_ = 0;
            line_ = 1;
            line_start_ = 0;
        }
        for (; counted_ < offset; ++counted_) {
            if (text_[counted_] == '\n') {
                ++line_;
                line_start_ = counted_ + 1;
            }
        }
        return fmt::format("line {} column {}", line_, offset - line_start_ + 1);
    }

private:
    std::string_view text_;
    std::size_t counted_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

// nlohmann's message without its "[json.exception...] parse error at line 1, column 2: " lead
// and without the excerpt of the input in its "; last read: '...'" part.
std::string parser_reason(const std::string& what) {
    // The text after the first ": " is kept, and the whole message is kept when there is none.
    auto colon = what.find(": ");
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    constexpr std::string_view excerpt_lead = "; last read: '";
    auto excerpt = reason.find(excerpt_lead);
    if (excerpt == std::string::npos)
        return reason;
    // What follows the excerpt is only the parser's "; expected <token>".
    constexpr std::string_view expected_lead = "'; expected ";
    // "A; last read: 'B'; expected C" becomes "A; expected C". With no "; expected" after the
    // excerpt, everything from the excerpt on is dropped.
    auto expected = reason.rfind(expected_lead);
    std::string tail = expected != std::string::npos && expected >= excerpt + excerpt_lead.size()
                           ? reason.substr(expected + 1)
                           : std::string();
    return reason.substr(0, excerpt) + tail;
}

// Acts as the SAX handler. frames_ is the stack of open containers that are kept. In an object,
// slot_ is the member value that the next value fills. A false return stops the parse, and fail
// records why.
class StrictHandler {
public:
    StrictHandler(std::string_view text, const char** frontier, const JsonReadOptions& options)
        : text_(text), frontier_(frontier), options_(options) {}

    // Every scalar goes through value, which drops it while a skipped member or a selected array
    // is being read.
    bool null() { return value(json(nullptr)); }
    bool boolean(bool v) { return value(json(v)); }
    bool number_integer(json::number_integer_t v) { return value(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
    // The raw number text is ignored, and the value keeps the type the parser gave it.
    bool number_float(json::number_float_t v, const json::string_t&) { return value(json(v)); }
    bool string(json::string_t& v) { return value(json(std::move(v))); }
    bool binary(json::binary_t& v) { return value(json(json::binary_t(std::move(v)))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        if (skip_depth_ > 0)
            return true;
        const Frame& frame = frames_.back();
        // The choice is reset for each key, so an object that is not selective passes keep_all on
        // to a container value.
        member_choice_ = JsonMember::keep_all;
        if (frame.selective) {
            path_.push_back(name);
            // path_ holds the keys down to this object. The name is pushed only for the call, so
            // select sees the full path to the member.
            member_choice_ = options_.select(path_);
            path_.pop_back();
            if (member_choice_ == JsonMember::skip) {
                // The flag makes the next value, scalar or container, be read past. No slot is
                // made for it.
                skip_next_ = true;
                return true;
            }
            member_key_ = name;
        }
        auto& members = frame.node->get_ref<json::object_t&>();
        // Each new top-level member clears the depths already noted, so every top-level member
        // gets its own first repeat at depths 2 and 3.
        if (frames_.size() == 1) {
            top_member_ = name;
            noted_depths_ = 0;
        }
        // A new key gets a null member. A repeated key reuses the existing one, which the later
        // value then overwrites through slot_.
        auto [it, inserted] = members.try_emplace(name);
        if (!inserted) {
            // The root rule is checked first, then keep_repeated_keys. Only when neither applies
            // is the repeat an error.
            if (options_.root_later_member_wins && frames_.size() == 1)
                it->second = json();
            else if (!options_.keep_repeated_keys)
                return fail(fmt::format("duplicate field `{}`", debug_escaped(name)), key_start());
            else if (!note_repeat(name))
                return false;
        }
        // Members of the default object type live in a std::map, so this pointer stays valid while
        // later keys are inserted.
        slot_ = &it->second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) {
        std::string reason = parser_reason(e.what());
        // "unexpected 'x'; expected end of input" is text after the value.
        if (reason.find("; expected end of input") != std::string::npos)
            reason = "trailing characters";
        // position counts the characters read, so the offending one is at position - 1. A position
        // of 0 stays 0.
        return fail(reason, position == 0 ? 0 : position - 1);
    }

    std::optional<std::string>& failure() { return failure_; }
    json& root() { return root_; }

private:
    struct Frame {
        json* node;
        bool selective; // its members go through `select`
    };

    // This is the number of bytes the parser has consumed so far.
    std::size_t offset() const { return static_cast<std::size_t>(*frontier_ - text_.data()); }

    // The opening quote of the key just read: the parser stands right after its closing quote,
    // and inside a JSON string every quote is escaped by an odd run of backslashes.
    std::size_t key_start() const {
        // For {"a":1,"a":2} at the second key, the offset is 10 and i starts at the closing quote
        // 9. Scanning back finds the quote at 7 with no backslash before it, so 7 is returned.
        std::size_t i = offset() - 1; // the closing quote
        while (i > 0) {
            --i;
            if (text_[i] != '"')
                continue;
            std::size_t backslashes = 0;
            // The bound keeps the index from going below 0. For \" the count is 1, which is odd,
            // so the quote is escaped and the scan goes on.
            while (backslashes < i && text_[i - 1 - backslashes] == '\\')
                ++backslashes;
            if (backslashes % 2 == 0)
                return i;
        }
        return 0;
    }

    bool note_repeat(const std::string& name) {
        auto* noted = options_.repeated_keys;
        // Under one top-level member, the first repetition at each depth is enough.
        if (!noted || frames_.size() > 3)
            return true;
        // Depth 1 never sets its bit (see below), so every repeat in the root object is noted.
        // Depths 2 and 3 note only their first repeat per top-level member.
        const unsigned depth_bit = 1u << frames_.size();
        if ((noted_depths_ & depth_bit) != 0)
            return true;
        // The cap counts every entry already in the caller's vector. Reaching 64 fails on the next
        // repeat that would be noted.
        if (noted->size() >= max_noted_repeats)
            return fail(fmt::format("more than {} repeated keys", max_noted_repeats), key_start());
        if (frames_.size() > 1)
            noted_depths_ |= depth_bit;
        RepeatedKey repeat;
        repeat.depth = frames_.size();
        repeat.top_member = top_member_;
        // frames_[1] is the container holding the top-level member's value.
        repeat.under_array = frames_.size() > 1 && frames_[1].node->is_array();
        repeat.reason = fmt::format("duplicate field `{}` at {}", debug_escaped(name),
                                    positions_.text_at(key_start()));
        noted->push_back(std::move(repeat));
        return true;
    }

    bool fail(std::string reason, std::size_t at) {
        // Only the first reason is kept, and any later call just returns false again.
        if (!failure_)
            failure_ = reason + " at " + position_text(text_, at);
        return false;
    }

    // True when the next value is read past: inside a skipped member, as a skipped member, or
    // as an element of an array whose members are selected (nothing of it is kept).
    bool skipping_value() {
        if (skip_depth_ > 0)
            return true;
        if (skip_next_) {
            skip_next_ = false;
            return true;
        }
        // Arrays have no members to select, so the elements of an array inside a selective object
        // are all dropped, leaving the array empty.
        return !frames_.empty() && frames_.back().selective && frames_.back().node->is_array();
    }

    bool value(json&& v) {
        if (!skipping_value())
            put(std::move(v));
        return true;
    }

    json* put(json&& value) {
        // With no open container, this value is the whole document.
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json* top = frames_.back().node;
        if (top->is_array()) {
            top->get_ref<json::array_t&>().push_back(std::move(value));
            // The address is used only while that element is the innermost open container. During
            // that time nothing is added to its parent array.
            return &top->get_ref<json::array_t&>().back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool open(json&& container) {
        // The count includes kept frames, skipped nesting and the container now opening. With
        // max_depth 128, the 129th nested opener fails, reported at the bracket just read.
        if (frames_.size() + skip_depth_ + 1 > options_.max_depth)
            return fail("recursion limit exceeded", offset() - 1);
        // A skipped container only counts its nesting, and none of its contents are stored.
        if (skipping_value()) {
            ++skip_depth_;
            return true;
        }
        bool selective = false;
        if (options_.select) {
            // The root, and objects kept with `keep`, have their members selected.
            selective =
                frames_.empty() || (frames_.back().selective && member_choice_ == JsonMember::keep);
            if (selective && !frames_.empty())
                path_.push_back(member_key_);
        }
        frames_.push_back({put(std::move(container)), selective});
        return true;
    }

    bool close() {
        // Closers inside a skipped value only unwind skip_depth_, and frames_ is left alone.
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        // The root frame pushed no key, so only nested selective frames pop one.
        if (frames_.back().selective && frames_.size() > 1)
            path_.pop_back();
        frames_.pop_back();
        return true;
    }

    std::string_view text_;
    const char** frontier_;
    const JsonReadOptions& options_;
    json root_;
    std::vector<Frame> frames_;
    json* slot_ = nullptr;
    std::string top_member_;
    unsigned noted_depths_ = 0;
    // This is built from text_, which is declared earlier and so is already set.
    PositionCounter positions_{text_};
    std::optional<std::string> failure_;
    // Member selection: the keys down to the innermost selective object, the member being read.
    std::vector<std::string> path_;
    std::string member_key_;
    JsonMember member_choice_ = JsonMember::keep_all;
    bool skip_next_ = false;
    std::size_t skip_depth_ = 0; // open containers inside a skipped value
};

} // namespace

Outcome<json> read_json(std::string_view text, const JsonReadOptions& options) {
    // A max_size of 0 disables the check. The size is checked before any parsing.
    if (options.max_size != 0 && text.size() > options.max_size)
        return Failure{fmt::format("the text is larger than {} bytes", options.max_size)};
    const char* frontier = text.data();
    StrictHandler handler(text, &frontier, options);
    TrackingIterator first(text.data(), &frontier);
    TrackingIterator last(text.data() + text.size(), &frontier);
    // Strict mode makes the parser demand the end of input after the value. Anything more arrives
    // in parse_error and becomes "trailing characters".
    bool ok = json::sax_parse(first, last, &handler, json::input_format_t::json,
                              !options.allow_trailing_text);
    // The generic text covers a parser stop that left no recorded reason.
    if (!ok || handler.failure())
        return Failure{handler.failure().value_or("the JSON text could not be read")};
    return std::move(handler.root());
}

Outcome<json> read_peer_json(std::string_view text, std::size_t max_size) {
    JsonReadOptions options;
    options.max_size = max_size;
    // Without a repeated_keys vector, a repeated key just keeps its later value and nothing is
    // noted.
    options.keep_repeated_keys = true;
    return read_json(text, options);
}

json peer_json_or_discarded(std::string_view text, std::size_t max_size) {
    auto read = read_peer_json(text, max_size);
    return read.ok() ? std::move(read).value() : json(json::value_t::discarded);
}

std::string json_type_mismatch(const nlohmann::json& value, std::string_view expected) {
    // Only a discarded value keeps this default.
    std::string_view kind = "unit value";
    switch (value.type()) {
    case json::value_t::null:
        kind = "null";
        break;
    case json::value_t::boolean:
        kind = "boolean";
        break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        kind = "integer";
        break;
    case json::value_t::number_float:
        kind = "floating point";
        break;
    case json::value_t::string:
        kind = "string";
        break;
    case json::value_t::array:
        kind = "sequence";
        break;
    case json::value_t::object:
        kind = "map";
        break;
    case json::value_t::binary:
        kind = "byte array";
        break;
    case json::value_t::discarded:
        break;
    }
    return fmt::format("invalid type: {}, expected {}", kind, expected);
}

std::string string_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    // A missing member and a member that is not a string both give the same empty result as an
    // empty string.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string json_integer_reason(const nlohmann::json& value, std::intmax_t min,
                                std::uintmax_t max) {
    std::string expected = fmt::format("expected an integer from {} to {}", min, max);
    switch (value.type()) {
    case json::value_t::number_unsigned:
    case json::value_t::number_integer:
        // For 70000 with min 0 and max 65535, this gives "invalid value: integer `70000`, expected
        // an integer from 0 to 65535".
        return fmt::format("invalid value: integer `{}`, {}", value.dump(), expected);
    case json::value_t::number_float:
        return fmt::format("invalid type: floating point `{}`, {}", value.dump(), expected);
    case json::value_t::string:
        // The string is quoted through debug_quoted rather than dumped as JSON.
        return fmt::format("invalid type: string {}, {}",
                           debug_quoted(value.get_ref<const std::string&>()), expected);
    case json::value_t::boolean:
        return fmt::format("invalid type: boolean `{}`, {}", value.dump(), expected);
    case json::value_t::null:
        return fmt::format("invalid type: null, {}", expected);
    case json::value_t::array:
        return fmt::format("invalid type: sequence, {}", expected);
    // This branch takes objects, and also binary and discarded values, all of which are reported
    // as a map.
    default:
        return fmt::format("invalid type: map, {}", expected);
    }
}

} // namespace velor::common
