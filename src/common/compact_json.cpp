/*
 * Holds a JSON document as its compact text plus a flat index of nodes, so values are read through
 * JsonView without building a tree. Indexer scans compact text in one pass, recording a node for
 * every value and key and setting each container's span to the index just past its last
 * descendant. adopt then drops the key nodes, moves the spans, unescapes strings holding
 * backslashes, and packs nodes, entries, text and unescaped values into one block, with 4-byte
 * nodes when small. JsonView steps over siblings by container spans and reads a member's key back
 * from its value's text.
 */
#include "common/compact_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

namespace velor::common {

using detail::JsonNode;
using detail::JsonNodeType;

namespace {

// Strings and node counts must fit a node's 28-bit span.
constexpr std::size_t max_span = (std::size_t{1} << 28) - 1;

// The slot of a node's key among the unescaped strings.
constexpr std::uint32_t key_flag = std::uint32_t{1} << 31;
// Node indices stay below 2^28, so bit 31 is free and a key's slot never equals a value's slot.
std::uint32_t key_slot(std::uint32_t node) {
    return node | key_flag;
}

JsonNodeType type_of(const JsonNode& node) {
    return node.type();
}

bool is_container(const JsonNode& node) {
    auto type = type_of(node);
    return type == JsonNodeType::array || type == JsonNodeType::object;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads four hex digits starting at `at`; nullopt when the text ends early or a character is not a
// hex digit.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size())
        return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Picks one to four bytes by the code point's range; for example 0xE9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Appends the value of a string's escaped text (between its quotes); false when an escape is
// malformed.
bool unescape(std::string_view raw, std::string& out) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= raw.size())
            return false;
        switch (raw[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            auto code = hex4(raw, i + 1);
            if (!code)
                return false;
            i += 4;
            if (*code >= 0xD800 && *code <= 0xDBFF) {
                if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u')
                    return false;
                auto low = hex4(raw, i + 3);
                if (!low || *low < 0xDC00 || *low > 0xDFFF)
                    return false;
                i += 6;
                *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            } else if (*code >= 0xDC00 && *code <= 0xDFFF) {
                return false;
            }
            append_utf8(out, *code);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// The end of the container whose opening bracket is at `at`: the position after its closing
// bracket, found by walking the text (strings skipped).
std::size_t container_end(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        char c = text[i];
        // Inside a string a backslash skips the next character, so an escaped quote does not end
        // it and brackets within strings are not counted.
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\')
                    ++i;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                return i + 1;
        }
    }
    // Unbalanced text gives the end of the text.
    return text.size();
}

// Builds the index of a compact text in one pass.
class Indexer {
public:
    explicit Indexer(std::string_view text) : text_(text) { nodes.reserve(text.size() / 12 + 4); }

    // Any whitespace makes this fail, as it is neither a value nor a separator, so the text must
    // be compact.
    bool run() {
        // Offsets are held in 32 bits, so larger text is refused before scanning.
        if (text_.size() > std::numeric_limits<std::uint32_t>::max())
            return false;
        enum class Expect { value, first_element, first_key, key, after_value };
        Expect expect = Expect::value;
        for (;;) {
            // Running out of text before the top-level value is complete is a failure.
            if (pos_ >= text_.size())
                return false;
            char c = text_[pos_];
            switch (expect) {
            case Expect::first_element:
                if (c == ']') {
                    close();
                    expect = Expect::after_value;
                    break;
                }
                [[fallthrough]];
            case Expect::value:
                if (!value(c))
                    return false;
                // After an opening bracket the next token may close it at once; after any other
                // value a comma or closing bracket must follow.
                expect = opened_ ? (c == '{' ? Expect::first_key : Expect::first_element)
                                 : Expect::after_value;
                opened_ = false;
                break;
            case Expect::first_key:
                if (c == '}') {
                    close();
                    expect = Expect::after_value;
                    break;
                }
                [[fallthrough]];
            case Expect::key:
                // The key is indexed as a string node of its own; adopt removes it later.
                if (c != '"' || !string() || pos_ >= text_.size() || text_[pos_] != ':')
                    return false;
                ++pos_;
                expect = Expect::value;
                break;
            case Expect::after_value: {
                if (open_.empty())
                    return false;
                bool in_object = type_of(nodes[open_.back()]) == JsonNodeType::object;
                if (c == ',') {
                    ++pos_;
                    expect = in_object ? Expect::key : Expect::value;
                } else if (c == (in_object ? '}' : ']')) {
                    close();
                } else {
                    return false;
                }
                break;
            }
            }
            // Finished once the top-level value is complete: trailing text is refused, and the
            // node count must fit a span because container spans hold node indices.
            if (expect == Expect::after_value && open_.empty())
                return pos_ == text_.size() && nodes.size() <= max_span;
        }
    }

    std::vector<JsonNode> nodes;
    // Indices of string nodes, keys included, that contain a backslash, in increasing order.
    std::vector<std::uint32_t> escaped_nodes;

private:
    void add(JsonNodeType type, std::size_t offset, std::size_t span) {
        nodes.push_back(JsonNode::make(type, static_cast<std::uint32_t>(offset),
                                       static_cast<std::uint32_t>(span)));
    }

    void close() {
        // The span becomes the node count at the closing bracket: in [1,[2,3]] the inner array is
        // node 2 and gets span 5.
        nodes[open_.back()].set_span(static_cast<std::uint32_t>(nodes.size()));
        open_.pop_back();
        ++pos_;
    }

    bool literal(std::string_view word, JsonNodeType type) {
        if (text_.substr(pos_, word.size()) != word)
            return false;
        add(type, pos_, word.size());
        pos_ += word.size();
        return true;
    }

    bool value(char c) {
        switch (c) {
        case '{':
        case '[':
            add(c == '{' ? JsonNodeType::object : JsonNodeType::array, pos_, 0);
            open_.push_back(static_cast<std::uint32_t>(nodes.size() - 1));
            opened_ = true;
            ++pos_;
            return true;
        case '"': return string();
        case 't': return literal("true", JsonNodeType::true_value);
        case 'f': return literal("false", JsonNodeType::false_value);
        case 'n': return literal("null", JsonNodeType::null_value);
        default: return number();
        }
    }

    // Only the first character after an optional '-' must be a digit; the rest of the run of
    // digits and . e E + - is taken as is, and any of those five marks the number real. The
    // read-time conversions reject text they cannot parse whole.
    bool number() {
        std::size_t start = pos_;
        bool integer = true;
        if (pos_ < text_.size() && text_[pos_] == '-')
            ++pos_;
        std::size_t digits = pos_;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c >= '0' && c <= '9') {
            } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
                integer = false;
            } else {
                break;
            }
            ++pos_;
        }
        if (pos_ == digits || text_[digits] < '0' || text_[digits] > '9')
            return false;
        add(integer ? JsonNodeType::integer : JsonNodeType::real, start, pos_ - start);
        return true;
    }

    // At an opening quote; leaves `pos_` after the closing one.
    bool string() {
        std::size_t start = ++pos_;
        bool escaped = false;
        for (;;) {
            // Jumps to the next quote or backslash; a backslash skips itself and the escaped
            // character, so \" never ends the string.
            std::size_t stop = text_.find_first_of("\"\\", pos_);
            if (stop == std::string_view::npos)
                return false;
            pos_ = stop;
            if (text_[pos_] == '"')
                break;
            escaped = true;
            pos_ += 2;
        }
        std::size_t length = pos_ - start;
        ++pos_;
        if (length > max_span)
            return false;
        std::string_view raw = text_.substr(start, length);
        // Raw control characters below 0x20 are refused; they must appear escaped.
        if (std::any_of(raw.begin(), raw.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            return false;
        if (escaped)
            escaped_nodes.push_back(static_cast<std::uint32_t>(nodes.size()));
        // A string node's offset is the first character after its opening quote and its span the
        // raw length between the quotes.
        add(escaped ? JsonNodeType::escaped_string : JsonNodeType::string, start, length);
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<std::uint32_t> open_;
    bool opened_ = false;
};

std::string compact_dump(const nlohmann::json& value) {
    // Indent -1 gives nlohmann's compact form with no whitespace, which Indexer requires; invalid
    // UTF-8 is replaced rather than throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// ---- the document ----

namespace {

// A narrow node: the type in 4 bits, the offset in 16, the span in 12.
constexpr std::uint32_t narrow_offset_limit = std::uint32_t{1} << 16;
constexpr std::uint32_t narrow_span_limit = std::uint32_t{1} << 12;

// The narrow form needs the text under 64 KiB and the node count and every span under 4096, so
// each field fits its bits.
bool fits_narrow(std::string_view text, const std::vector<JsonNode>& nodes) {
    if (text.size() >= narrow_offset_limit || nodes.size() >= narrow_span_limit)
        return false;
    return std::all_of(nodes.begin(), nodes.end(),
                       [](const JsonNode& n) { return n.span() < narrow_span_limit; });
}

std::uint32_t narrow(const JsonNode& n) {
    return static_cast<std::uint32_t>(n.type()) | n.offset << JsonNode::type_bits |
           n.span() << (JsonNode::type_bits + 16);
}

} // namespace

// A default document holds null.
CompactJson::CompactJson() : CompactJson(of_text("null")) {}

CompactJson::CompactJson(const nlohmann::json& value) : CompactJson(of_text(compact_dump(value))) {}

CompactJson CompactJson::of_text(std::string_view text) {
    CompactJson doc{Unindexed{}};
    // Only a text too large for the index fails here: hold null instead.
    if (!doc.index_text(text))
        doc.index_text("null");
    return doc;
}

CompactJson::~CompactJson() = default;

// Unlike of_text, a text that cannot be indexed (not compact JSON, a bad escape, or too large)
// gives nullopt. The text is copied into the document's block, so the argument need not outlive
// it.
std::optional<CompactJson> CompactJson::from_compact_text(std::string text) {
    CompactJson doc{Unindexed{}};
    if (!doc.index_text(text))
        return std::nullopt;
    return doc;
}

bool CompactJson::index_text(std::string_view text) {
    Indexer indexer(text);
    // adopt changes no member before its last failure point, so a failed call leaves the document
    // as it was; of_text relies on this to fall back to null.
    return indexer.run() && adopt(text, indexer.nodes, indexer.escaped_nodes);
}

// The index keeps no node for a member's key: the nodes made while reading (a key node before
// each member's value) are copied without them, container spans moved to the new places, and an
// escaped key's value kept for the slot of its value's node.
bool CompactJson::adopt(std::string_view text, const std::vector<JsonNode>& nodes,
                        const std::vector<std::uint32_t>& escaped_nodes) {
    // Tracks each container still being copied: its old end tells when it closes, and `at` is
    // where its new span is written.
    struct Open {
        std::uint32_t end;    // the old index after its last descendant
        std::uint32_t at;     // its new index
        bool object;
        bool key_next;        // in an object: the next node is a key
    };
    std::vector<JsonNode> kept;
    kept.reserve(nodes.size());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> slots; // (slot, old node) of escapes
    std::vector<Open> open;
    auto escaped = escaped_nodes.begin();
    // For {"a":[1,2],"b":"x"} the seven nodes read become five, with the keys gone: object span 5,
    // array span 4, then 1, 2 and "x".
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
        // Containers whose descendants all lie before i are closed, with their new span set to the
        // current kept count.
        while (!open.empty() && open.back().end <= i) {
            kept[open.back().at].set_span(static_cast<std::uint32_t>(kept.size()));
            open.pop_back();
        }
        while (escaped != escaped_nodes.end() && *escaped < i)
            ++escaped;
        const bool is_escaped = escaped != escaped_nodes.end() && *escaped == i;
        const auto new_index = static_cast<std::uint32_t>(kept.size());
        // Inside an object, nodes alternate key and value. A key is not kept, and an escaped key
        // is filed under key_slot of the index its value will get, since kept has not grown yet.
        if (!open.empty() && open.back().object && open.back().key_next) {
            open.back().key_next = false;
            if (is_escaped)
                slots.emplace_back(key_slot(new_index), i);
            continue;
        }
        if (!open.empty() && open.back().object)
            open.back().key_next = true;
        if (is_escaped)
            slots.emplace_back(new_index, i);
        kept.push_back(nodes[i]);
        if (is_container(nodes[i]))
            open.push_back({nodes[i].span(), new_index, type_of(nodes[i]) == JsonNodeType::object,
                            true});
    }
    // Containers still open at the end close at the final node count.
    for (; !open.empty(); open.pop_back())
        kept[open.back().at].set_span(static_cast<std::uint32_t>(kept.size()));
    // Sorted by slot so unescaped() can binary-search them; bit 31 puts every key slot after every
    // value slot.
    std::sort(slots.begin(), slots.end());
    std::vector<Unescaped> entries(slots.size());
    std::string values;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const JsonNode& node = nodes[slots[i].second];
        auto offset = static_cast<std::uint32_t>(values.size());
        if (!unescape(text.substr(node.offset, node.span()), values))
            return false;
        entries[i] = Unescaped{slots[i].first, offset,
                               static_cast<std::uint32_t>(values.size() - offset)};
    }
    // The text and the unescaped values together must stay within half the 32-bit range, or the
    // document is refused.
    if (text.size() + values.size() > std::numeric_limits<std::uint32_t>::max() / 2)
        return false;

    narrow_ = fits_narrow(text, kept);
    node_count_ = static_cast<std::uint32_t>(kept.size());
    escape_count_ = static_cast<std::uint32_t>(entries.size());
    // Block layout: the nodes (4 or sizeof(JsonNode) bytes each), then the Unescaped entries, then
    // the text at text_at_, then the unescaped values.
    const std::size_t node_bytes = node_count_ * (narrow_ ? sizeof(std::uint32_t) : sizeof(JsonNode));
    const std::size_t entry_bytes = escape_count_ * sizeof(Unescaped);
    text_at_ = static_cast<std::uint32_t>(node_bytes + entry_bytes);
    text_size_ = static_cast<std::uint32_t>(text.size());
    unescaped_size_ = static_cast<std::uint32_t>(values.size());
    // The bytes start uninitialized; the copies below write every one of them.
    block_ = std::make_unique_for_overwrite<char[]>(text_at_ + text.size() + values.size());
    char* at = block_.get();
    for (const JsonNode& node : kept) {
        if (narrow_) {
            const std::uint32_t word = narrow(node);
            std::memcpy(at, &word, sizeof word);
            at += sizeof word;
        } else {
            std::memcpy(at, &node, sizeof node);
            at += sizeof node;
        }
    }
    if (entry_bytes)
        std::memcpy(at, entries.data(), entry_bytes);
    at += entry_bytes;
    std::memcpy(at, text.data(), text.size());
    if (!values.empty())
        std::memcpy(at + text.size(), values.data(), values.size());
    return true;
}

JsonNode CompactJson::node_at(std::uint32_t index) const {
    if (narrow_) {
        std::uint32_t word;
        std::memcpy(&word, block_.get() + index * sizeof word, sizeof word);
        // Unpacks the word in the reverse order of narrow(): type in the low bits, then the 16-bit
        // offset, then the span.
        return JsonNode::make(static_cast<JsonNodeType>(word & ((1u << JsonNode::type_bits) - 1)),
                              (word >> JsonNode::type_bits) & (narrow_offset_limit - 1),
                              word >> (JsonNode::type_bits + 16));
    }
    JsonNode node;
    std::memcpy(&node, block_.get() + index * sizeof node, sizeof node);
    return node;
}

const CompactJson::Unescaped* CompactJson::escapes() const {
    return reinterpret_cast<const Unescaped*>(
        block_.get() + node_count_ * (narrow_ ? sizeof(std::uint32_t) : sizeof(JsonNode)));
}

bool CompactJson::append_unescaped(std::string_view raw, std::string& out) {
    return unescape(raw, out);
}

// Binary search over the sorted entries; a slot with no entry gives an empty view.
std::string_view CompactJson::unescaped(std::uint32_t slot) const {
    const Unescaped* first = escapes();
    const Unescaped* end = first + escape_count_;
    auto* it = std::lower_bound(first, end, slot,
                                [](const Unescaped& e, std::uint32_t n) { return e.slot < n; });
    if (it == end || it->slot != slot)
        return {};
    return {block_.get() + text_at_ + text_size_ + it->offset, it->size};
}

std::string_view CompactJson::key_of(std::uint32_t node) const {
    const JsonNode n = node_at(node);
    const std::string_view doc_text = text();
    const JsonNodeType type = type_of(n);
    // A string node's offset is past its opening quote, so one is taken off to reach the value's
    // first character. For {"ab":1} the value 1 is at 6, close is 4, and the key is the text at
    // 2..3, "ab".
    std::size_t value_start =
        type == JsonNodeType::string || type == JsonNodeType::escaped_string ? n.offset - 1 : n.offset;
    // The text before a member's value reads `"key":`; walk back to the key's opening quote
    // (a quote preceded by an even number of backslashes).
    std::size_t close = value_start - 2;
    bool escaped = false;
    for (std::size_t at = close; at-- > 0;) {
        if (doc_text[at] == '\\')
            escaped = true;
        if (doc_text[at] != '"')
            continue;
        std::size_t backslashes = 0;
        while (backslashes < at && doc_text[at - 1 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return escaped ? unescaped(key_slot(node)) : doc_text.substr(at + 1, close - at - 1);
    }
    return {};
}

// Counts the object itself and its one block: nodes, entries, text and unescaped values.
std::size_t CompactJson::memory_bytes() const {
    return sizeof(*this) + text_at_ + text_size_ + unescaped_size_;
}

// ---- views ----

JsonNode JsonView::node() const {
    return doc_->node_at(index_);
}

// A container's span is the index after its last descendant, so stepping to it skips the whole
// subtree.
std::uint32_t JsonView::next_sibling(std::uint32_t index) const {
    const JsonNode n = doc_->node_at(index);
    return is_container(n) ? n.span() : index + 1;
}

// A view with no document answers false to every type test and gives nothing from every lookup.
bool JsonView::is_null() const {
    return doc_ && type_of(node()) == JsonNodeType::null_value;
}
bool JsonView::is_boolean() const {
    if (!doc_)
        return false;
    auto type = type_of(node());
    return type == JsonNodeType::true_value || type == JsonNodeType::false_value;
}
bool JsonView::is_number() const {
    if (!doc_)
        return false;
    auto type = type_of(node());
    return type == JsonNodeType::integer || type == JsonNodeType::real;
}
bool JsonView::is_integer() const {
    return doc_ && type_of(node()) == JsonNodeType::integer;
}
bool JsonView::is_string() const {
    if (!doc_)
        return false;
    auto type = type_of(node());
    return type == JsonNodeType::string || type == JsonNodeType::escaped_string;
}
bool JsonView::is_array() const {
    return doc_ && type_of(node()) == JsonNodeType::array;
}
bool JsonView::is_object() const {
    return doc_ && type_of(node()) == JsonNodeType::object;
}

// A linear scan of the members; with duplicate keys the first one wins.
JsonView JsonView::find(std::string_view key) const {
    if (!is_object())
        return {};
    const std::uint32_t end = node().span();
    for (std::uint32_t i = index_ + 1; i < end; i = next_sibling(i))
        if (doc_->key_of(i) == key)
            return JsonView(doc_, i);
    return {};
}

JsonView JsonView::find_path(std::initializer_list<std::string_view> path) const {
    JsonView at = *this;
    for (auto key : path) {
        at = at.find(key);
        if (!at)
            break;
    }
    return at;
}

JsonView JsonView::at(std::size_t index) const {
    if (!is_array())
        return {};
    const std::uint32_t end = node().span();
    // Walks the siblings while counting index down, so reaching element k takes k steps.
    for (std::uint32_t i = index_ + 1; i < end; i = next_sibling(i), --index)
        if (index == 0)
            return JsonView(doc_, i);
    return {};
}

std::size_t JsonView::size() const {
    if (!doc_ || !is_container(node()))
        return 0;
    const std::uint32_t end = node().span();
    std::size_t count = 0;
    for (std::uint32_t i = index_ + 1; i < end; ++count)
        i = next_sibling(i);
    return count;
}

std::optional<std::string_view> JsonView::string() const {
    if (!doc_)
        return std::nullopt;
    const JsonNode n = node();
    switch (type_of(n)) {
    case JsonNodeType::string: return doc_->text().substr(n.offset, n.span());
    // An escaped string is read from the unescaped values, filed under the value's own index as
    // its slot.
    case JsonNodeType::escaped_string: return doc_->unescaped(index_);
    default: return std::nullopt;
    }
}

std::string_view JsonView::string_or(std::string_view fallback) const {
    auto value = string();
    return value ? *value : fallback;
}

bool JsonView::equals(std::string_view text) const {
    auto value = string();
    return value && *value == text;
}

std::optional<bool> JsonView::boolean() const {
    if (!doc_)
        return std::nullopt;
    switch (type_of(node())) {
    case JsonNodeType::true_value: return true;
    case JsonNodeType::false_value: return false;
    default: return std::nullopt;
    }
}

std::optional<std::int64_t> JsonView::integer() const {
    if (!is_integer())
        return std::nullopt;
    auto text = json_text();
    std::int64_t value = 0;
    // The whole text must parse; a value outside the int64 range gives nullopt.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::uint64_t> JsonView::unsigned_integer() const {
    if (!is_integer())
        return std::nullopt;
    auto text = json_text();
    std::uint64_t value = 0;
    // A negative number fails here, since unsigned from_chars does not accept '-'.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> JsonView::number() const {
    if (!is_number())
        return std::nullopt;
    auto text = json_text();
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size())
        return std::nullopt;
    // A value out of double's range gives HUGE_VAL with the text's sign instead of nullopt.
    if (error == std::errc::result_out_of_range)
        return text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    if (error != std::errc())
        return std::nullopt;
    return value;
}

std::string_view JsonView::json_text() const {
    if (!doc_)
        return {};
    const JsonNode n = node();
    std::string_view text = doc_->text();
    switch (type_of(n)) {
    case JsonNodeType::string:
    // String text includes both quotes. Container text comes from container_end, because a
    // container's span counts nodes, not characters.
    case JsonNodeType::escaped_string: return text.substr(n.offset - 1, n.span() + 2);
    case JsonNodeType::array:
    case JsonNodeType::object: return text.substr(n.offset, container_end(text, n.offset) - n.offset);
    default: return text.substr(n.offset, n.span());
    }
}

nlohmann::json JsonView::to_json() const {
    if (!doc_)
        return nullptr;
    // Parsed with exceptions off, so text nlohmann cannot parse comes back as its discarded value.
    return nlohmann::json::parse(json_text(), nullptr, false);
}

JsonView::Elements JsonView::elements() const {
    if (!is_array())
        return {};
    // Elements run from the first child up to the container's span, stepping by next_sibling.
    return {ElementIterator(doc_, index_ + 1), ElementIterator(doc_, node().span())};
}

JsonView::Members JsonView::members() const {
    if (!is_object())
        return {};
    return {MemberIterator(doc_, index_ + 1), MemberIterator(doc_, node().span())};
}

JsonView::ElementIterator& JsonView::ElementIterator::operator++() {
    index_ = JsonView(doc_, index_).next_sibling(index_);
    return *this;
}

JsonView::MemberIterator::value_type JsonView::MemberIterator::operator*() const {
    // The key is found from the value's position in the text, since adopt kept no node for it.
    return {doc_->key_of(index_), JsonView(doc_, index_)};
}

JsonView::MemberIterator& JsonView::MemberIterator::operator++() {
    index_ = JsonView(doc_, index_).next_sibling(index_);
    return *this;
}

} // namespace velor::common
