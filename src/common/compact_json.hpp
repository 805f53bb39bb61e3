// An immutable JSON document held compactly: its compact text and, beside it, an index of
// one 8-byte node per value (a member's key is read back from the text before its value), so
// members are found and read without a tree of allocations. Strings read as views: plain ones point into the text, the few with
// escapes into an unescaped copy kept after it. Views never outlive their document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_read.hpp"
#include "common/outcome.hpp"

namespace velor::common {

class CompactJson;

namespace detail {

enum class JsonNodeType : std::uint8_t {
    null_value,
    false_value,
    true_value,
    integer, // no fraction or exponent
    real,
    string,
    escaped_string, // its value is kept unescaped beside the text
    array,
    object,
};

// `offset`: where the value starts in the text (a string: its first character after the
// quote); `span`: a string's or number's length in the text, or for a container the index of
// the node after its last descendant. Type and span share one word, packed by hand (bit fields
// compile to byte stores that stall the loads after them).
struct JsonNode {
    static constexpr unsigned type_bits = 4;

    std::uint32_t offset = 0;
    std::uint32_t type_and_span = 0; // the type in the low bits, the span above

    static JsonNode make(JsonNodeType type, std::uint32_t offset, std::uint32_t span) {
        return {offset, static_cast<std::uint32_t>(type) | span << type_bits};
    }
    JsonNodeType type() const {
        return static_cast<JsonNodeType>(type_and_span & ((1u << type_bits) - 1));
    }
    std::uint32_t span() const { return type_and_span >> type_bits; }
    void set_span(std::uint32_t span) { *this = make(type(), offset, span); }
};
static_assert(sizeof(JsonNode) == 8);

} // namespace detail

// One value of a document, or none (`!view`): reading a member that is missing, or of a value
// that is not an object, gives none, and every read of none is absent or empty.
class JsonView {
public:
    JsonView() = default;

    explicit operator bool() const { return doc_ != nullptr; }

    bool is_null() const;
    bool is_boolean() const;
    bool is_number() const;
    bool is_integer() const; // a number written without fraction or exponent
    bool is_string() const;
    bool is_array() const;
    bool is_object() const;

    // The member of an object; none when this is no object or has no such member.
    JsonView find(std::string_view key) const;
    JsonView operator[](std::string_view key) const { return find(key); }
    // Members one after the other: find(a).find(b)...
    JsonView find_path(std::initializer_list<std::string_view> path) const;
    // The element of an array; none past its end or when this is no array.
    JsonView at(std::size_t index) const;
    // Members of an object or elements of an array; 0 for any other value.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    // A string's value; none for any other value.
    std::optional<std::string_view> string() const;
    // A string's value, or `fallback` for any other value.
    std::string_view string_or(std::string_view fallback = {}) const;
    // True only for a string equal to `text`.
    bool equals(std::string_view text) const;
    std::optional<bool> boolean() const;
    bool is_true() const { return boolean().value_or(false); }
    // An integer that fits; none for a fraction, an exponent or any other value.
    std::optional<std::int64_t> integer() const;
    std::optional<std::uint64_t> unsigned_integer() const;
    // Any number.
    std::optional<double> number() const;

    // The value's compact JSON text (sub-texts of the document; never copied).
    std::string_view json_text() const;
    // A tree of the value, for the few readers that need one.
    nlohmann::json to_json() const;

    class ElementIterator;
    class MemberIterator;
    struct Elements;
    struct Members;
    // An array's elements (nothing for any other value).
    Elements elements() const;
    // An object's members as (key, value) pairs (nothing for any other value).
    Members members() const;

    friend bool operator==(const JsonView& a, const JsonView& b) {
        return a.doc_ == b.doc_ && a.index_ == b.index_;
    }

private:
    friend class CompactJson;
    JsonView(const CompactJson* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    detail::JsonNode node() const; // of a view that is not none
    std::uint32_t next_sibling(std::uint32_t index) const;

    const CompactJson* doc_ = nullptr;
    std::uint32_t index_ = 0;
};

class JsonView::ElementIterator {
public:
    using value_type = JsonView;
    using difference_type = std::ptrdiff_t;
    ElementIterator() = default;
    JsonView operator*() const { return JsonView(doc_, index_); }
    ElementIterator& operator++();
    ElementIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const ElementIterator& other) const { return index_ == other.index_; }

private:
    friend class JsonView;
    ElementIterator(const CompactJson* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    const CompactJson* doc_ = nullptr;
    std::uint32_t index_ = 0;
};

class JsonView::MemberIterator {
public:
    using value_type = std::pair<std::string_view, JsonView>;
    using difference_type = std::ptrdiff_t;
    MemberIterator() = default;
    value_type operator*() const;
    MemberIterator& operator++();
    MemberIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const MemberIterator& other) const { return index_ == other.index_; }

private:
    friend class JsonView;
    MemberIterator(const CompactJson* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    const CompactJson* doc_ = nullptr;
    std::uint32_t index_ = 0; // the key's node
};

struct JsonView::Elements {
    ElementIterator first, last;
    ElementIterator begin() const { return first; }
    ElementIterator end() const { return last; }
};

struct JsonView::Members {
    MemberIterator first, last;
    MemberIterator begin() const { return first; }
    MemberIterator end() const { return last; }
};

// How CompactJson::parse reads a text.
struct CompactParseOptions {
    // Deeper nesting of arrays and objects is refused; the parser keeps its own stack, so the
    // limit only bounds memory.
    std::size_t max_depth = json_max_depth;
    // Members left out as they are read, so that they are never copied: each a path of keys
    // from the root object, e.g. {"metadata", "managedFields"}. Paths pass through objects only
    // (never into arrays); at most 64 are used.
    std::vector<std::vector<std::string>> drop_members;
    // String members given to a root object that lacks them, e.g. {"kind", "Pod"} for the
    // items of a list, which come without their type. Keys and values are plain text:
    // printable ASCII without quotes or backslashes.
    std::vector<std::pair<std::string, std::string>> root_defaults;
};

// The document; moved, never copied.
class CompactJson {
public:
    // The document of the JSON null.
    CompactJson();
    // The compact text of a tree (members in the tree's order; nlohmann's objects are sorted).
    explicit CompactJson(const nlohmann::json& value);

    // The document of a compact JSON text as nlohmann's dump() writes it: no white space,
    // valid UTF-8. Nothing for any other text. Use the tree constructor for outside input.
    static std::optional<CompactJson> from_compact_text(std::string text);

    // The document of a JSON text from outside, read in one pass straight into the compact
    // form. It accepts what nlohmann::json::parse accepts (up to `max_depth`) and its text is
    // byte for byte what parse(text).dump() writes: no white space, members sorted by key with
    // the last of a repeated key kept, strings escaped as dump() escapes them, numbers as
    // nlohmann prints them. A failure's reason names what is wrong and the byte offset, never
    // the text read.
    static Outcome<CompactJson> parse(std::string_view text,
                                      const CompactParseOptions& options = {});

    CompactJson(CompactJson&&) noexcept = default;
    CompactJson& operator=(CompactJson&&) noexcept = default;
    CompactJson(const CompactJson&) = delete;
    CompactJson& operator=(const CompactJson&) = delete;
    ~CompactJson();

    JsonView root() const { return JsonView(this, 0); }
    std::string_view text() const { return {block_.get() + text_at_, text_size_}; }
    // Bytes held: text, unescaped strings and index.
    std::size_t memory_bytes() const;

private:
    friend class JsonView;
    struct Unescaped {
        std::uint32_t slot;   // a string node with escapes, or (with the top bit) a node's key
        std::uint32_t offset; // its value in `unescaped_`
        std::uint32_t size;
    };
    class Parser; // compact_json_parse.cpp
    struct Unindexed {};

    explicit CompactJson(Unindexed) {} // only to adopt a text and its nodes

    static CompactJson of_text(std::string_view text);
    // Indexes a compact text; false when it is not one (or too large).
    bool index_text(std::string_view text);
    // Takes a checked compact text and its nodes; `escaped_nodes` (ascending) are the string
    // nodes whose text holds escapes. False when one of those escapes is malformed.
    bool adopt(std::string_view text, const std::vector<detail::JsonNode>& nodes,
               const std::vector<std::uint32_t>& escaped_nodes);
    // Appends the value of a string's escaped text; false when an escape is malformed.
    static bool append_unescaped(std::string_view raw, std::string& out);
    std::string_view unescaped(std::uint32_t slot) const;
    // The key of an object member's value node.
    std::string_view key_of(std::uint32_t node) const;
    detail::JsonNode node_at(std::uint32_t index) const;
    const Unescaped* escapes() const;

    // Everything in one allocation: the index (4 bytes a node for a small document, whose
    // offsets and spans fit, else 8), the entries of strings with escapes (by node,
    // ascending), the text, and the values of those strings.
    std::unique_ptr<char[]> block_;
    std::uint32_t node_count_ = 0;
    std::uint32_t escape_count_ = 0;
    std::uint32_t text_at_ = 0;
    std::uint32_t text_size_ = 0;
    std::uint32_t unescaped_size_ = 0;
    bool narrow_ = false;
};

} // namespace velor::common
