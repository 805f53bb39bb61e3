// The reader of outside JSON text straight into a compact document, in one pass and without a
// tree: it checks the text as strictly as nlohmann's parser, writes what nlohmann's dump()
// would write (white space dropped, strings re-escaped, numbers normalised) and builds the
// index nodes as it goes. An object whose members arrive out of key order is put in order when
// it closes, by moving its members' text and nodes in place; members that are in order already
// (the common case) are never moved.
#include "common/compact_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <forward_list>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velor::common {

using detail::JsonNode;
using detail::JsonNodeType;

namespace {

// Strings and node counts must fit a node's 28-bit span.
constexpr std::size_t max_span = (std::size_t{1} << 28) - 1;
// Room kept past the end of the text still to read, for the eight-byte copies of strings.
constexpr std::size_t write_slack = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The four hex digits at `at`, or -1.
long hex4(const char* at) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(at, at + 4, value, 16);
    return error == std::errc() && end == at + 4 ? static_cast<long>(value) : -1;
}

// True when none of the eight bytes is a quote, a backslash, a control character or a byte
// of a multi-byte UTF-8 sequence: such bytes are copied as they are.
bool plain_word(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x; };
    std::uint64_t special = (word - ones * 0x20) | has_zero(word ^ (ones * '"')) |
                            has_zero(word ^ (ones * '\\')) | word;
    return (special & highs) == 0;
}

// The length of the valid UTF-8 sequence that starts with the byte at `p` (0x80 or above),
// or 0 when it is not one (overlong forms, surrogates and code points past U+10FFFF refused).
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    const std::size_t left = static_cast<std::size_t>(end - p);
    const unsigned char c = p[0];
    if (in(c, 0xC2, 0xDF))
        return left >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
    if (in(c, 0xE0, 0xEF)) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return left >= 3 && in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (in(c, 0xF0, 0xF4)) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return left >= 4 && in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}

// Writes a decoded code point as dump() writes it; true when that form is an escape.
bool write_code_point(char*& o, std::uint32_t code) {
    static constexpr char hex[] = "0123456789abcdef";
    auto escape = [&o](char c) {
        *o++ = '\\';
        *o++ = c;
        return true;
    };
    switch (code) {
    case '"': return escape('"');
    case '\\': return escape('\\');
    case '\b': return escape('b');
    case '\f': return escape('f');
    case '\n': return escape('n');
    case '\r': return escape('r');
    case '\t': return escape('t');
    default: break;
    }
    if (code < 0x20) {
        std::memcpy(o, "\\u00", 4);
        o[4] = hex[code >> 4];
        o[5] = hex[code & 0xF];
        o += 6;
        return true;
    }
    if (code < 0x80) {
        *o++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *o++ = static_cast<char>(0xC0 | (code >> 6));
        *o++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (code >> 12));
        *o++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *o++ = static_cast<char>(0xF0 | (code >> 18));
        *o++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return false;
}

// True when an integer text (sign and digits) fits 64 bits as nlohmann reads it: unsigned
// when not negative, signed otherwise. Longer ones become floating point.
bool fits_64_bits(std::string_view digits) {
    const bool negative = digits.front() == '-';
    if (digits.size() - (negative ? 1 : 0) <= 18)
        return true;
    const char* first = digits.data();
    const char* last = first + digits.size();
    std::from_chars_result result;
    if (negative) {
        std::int64_t value = 0;
        result = std::from_chars(first, last, value);
    } else {
        std::uint64_t value = 0;
        result = std::from_chars(first, last, value);
    }
    return result.ec == std::errc() && result.ptr == last;
}

// The decimal exponent of a number text's leading digit (0 for 1..9.99, -1 for 0.1..):
// out-of-range numbers below 0 underflow, the others overflow.
long leading_exponent(std::string_view number) {
    std::size_t i = number.front() == '-' ? 1 : 0;
    long exponent = 0;
    if (number[i] != '0') {
        for (; i < number.size() && is_digit(number[i]); ++i)
            ++exponent;
        --exponent;
    } else if (i + 1 < number.size() && number[i + 1] == '.') {
        for (i += 2; i < number.size() && number[i] == '0'; ++i)
            --exponent;
        --exponent;
    }
    auto e = number.find_first_of("eE");
    if (e == std::string_view::npos)
        return exponent;
    bool negative = number[e + 1] == '-';
    long written = 0;
    for (std::size_t j = e + 1; j < number.size(); ++j)
        if (is_digit(number[j]))
            written = std::min(written * 10 + (number[j] - '0'), 1'000'000'000L);
    return exponent + (negative ? -written : written);
}

// A number text's value as nlohmann reads it (strtod's correctly rounded value, zero when it
// underflows); none when it overflows, which nlohmann refuses.
std::optional<double> number_value(std::string_view number) {
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc())
        return value;
    if (error == std::errc::result_out_of_range && leading_exponent(number) < 0)
        return number.front() == '-' ? -0.0 : 0.0;
    return std::nullopt;
}

} // namespace

class CompactJson::Parser {
public:
    Parser(std::string_view text, const CompactParseOptions& options)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
          options_(options) {
        std::size_t defaults_room = 0;
        for (const auto& [key, value] : options.root_defaults)
            defaults_room += key.size() + value.size() + 6; // ,"key":"value"
        out_.resize(text.size() + write_slack + defaults_room);
        o_ = out_.data();
        nodes_.reserve(text.size() / 10 + 4);
        const std::size_t paths = std::min<std::size_t>(options.drop_members.size(), 64);
        for (std::size_t i = 0; i < paths; ++i)
            if (!options.drop_members[i].empty())
                pending_drops_ |= std::uint64_t{1} << i;
    }

    Outcome<CompactJson> run() {
        if (end_ - begin_ > std::numeric_limits<std::uint32_t>::max())
            return Failure{"the JSON text is too large"};
        for (const auto& [key, value] : options_.root_defaults)
            if (!plain_text(key) || !plain_text(value))
                return Failure{"a default member is not plain text"};
        if (!document())
            return Failure{fmt::format("{} at byte {}", failure_, failure_at_)};
        out_.resize(written());
        if (out_.size() > std::numeric_limits<std::uint32_t>::max() || nodes_.size() > max_span)
            return Failure{"the JSON text is too large"};
        CompactJson doc{Unindexed{}};
        doc.adopt(out_, nodes_, escaped_);
        return doc;
    }

private:
    struct Frame {
        std::uint32_t node; // the container's node (unused while skipping)
        bool object;
        std::uint64_t drops; // the drop paths that lead through this object
    };
    struct Member {
        std::string_view key;
        std::uint32_t first_node, end_node; // the key's node, the node after the value
        std::uint32_t text_begin, text_end; // from the key's quote to the end of the value
    };
    enum class Next { value, key, after_value };

    bool fail(const char* reason) {
        failure_ = reason;
        failure_at_ = static_cast<std::size_t>(p_ - begin_);
        return false;
    }

    std::size_t written() const { return static_cast<std::size_t>(o_ - out_.data()); }

    void add_node(JsonNodeType type, std::size_t offset, std::size_t span) {
        nodes_.push_back(JsonNode::make(type, static_cast<std::uint32_t>(offset),
                                        static_cast<std::uint32_t>(span)));
    }

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    bool document() {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
            p_ += 3; // a byte order mark, which nlohmann skips too
        if (!value<true>())
            return false;
        skip_space();
        // nlohmann's reader takes a NUL byte for the end of its input.
        return p_ == end_ || *p_ == '\0' || fail("text follows the JSON value");
    }

    // Reads one whole value, nested ones included, with an explicit stack. `Emit`: write it
    // out, or only check it (a dropped member).
    template <bool Emit> bool value() {
        const std::size_t base = stack_.size();
        Next next = Next::value;
        for (;;) {
            switch (next) {
            case Next::value:
                if (!start_value<Emit>(next))
                    return false;
                break;
            case Next::key:
                if (!member_key<Emit>(next))
                    return false;
                break;
            case Next::after_value:
                if (stack_.size() == base)
                    return true;
                if (!after_value<Emit>(next))
                    return false;
                break;
            }
        }
    }

    template <bool Emit> bool start_value(Next& next) {
        skip_space();
        if (p_ == end_)
            return fail("the text ends where a value is expected");
        const char c = *p_;
        const std::uint64_t drops = std::exchange(pending_drops_, 0);
        if (c != '{' && c != '[') {
            next = Next::after_value;
            return scalar<Emit>(c);
        }
        if (stack_.size() >= options_.max_depth)
            return fail("arrays and objects nest too deep");
        const bool object = c == '{';
        ++p_;
        stack_.push_back(Frame{static_cast<std::uint32_t>(nodes_.size()), object,
                               object ? drops : 0});
        if constexpr (Emit) {
            add_node(object ? JsonNodeType::object : JsonNodeType::array, written(), 0);
            *o_++ = c;
        }
        skip_space();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            close<Emit>();
            next = Next::after_value;
        } else {
            next = object ? Next::key : Next::value;
        }
        return true;
    }

    template <bool Emit> bool member_key(Next& next) {
        skip_space();
        if (p_ == end_ || *p_ != '"')
            return fail("an object member does not start with a string key");
        next = Next::value;
        if constexpr (!Emit) {
            if (!string<false>())
                return false;
            return colon();
        } else {
            const Frame& frame = stack_.back();
            char* const member_start = o_;
            if (written() != nodes_[frame.node].offset + 1)
                *o_++ = ',';
            const auto key_node = static_cast<std::uint32_t>(nodes_.size());
            if (!string<true>() || !colon())
                return false;
            *o_++ = ':';
            if (frame.drops == 0)
                return true;
            if (!drop_or_follow(frame.drops, key_node))
                return true;
            o_ = member_start; // the member is left out: its key goes, its value is only checked
            nodes_.resize(key_node);
            if (!escaped_.empty() && escaped_.back() == key_node)
                escaped_.pop_back();
            next = Next::after_value;
            return value<false>();
        }
    }

    bool colon() {
        skip_space();
        if (p_ == end_ || *p_ != ':')
            return fail("an object key is not followed by a colon");
        ++p_;
        return true;
    }

    // Whether the member whose key was just read is one to drop; else sets which drop paths go
    // on through its value.
    bool drop_or_follow(std::uint64_t drops, std::uint32_t key_node) {
        const std::size_t level = stack_.size() - 1;
        const std::string_view key = key_text(key_node);
        std::uint64_t follow = 0;
        for (std::size_t i = 0; i < 64; ++i) {
            if (!(drops >> i & 1))
                continue;
            const auto& path = options_.drop_members[i];
            if (path[level] != key)
                continue;
            if (level + 1 == path.size())
                return true;
            follow |= std::uint64_t{1} << i;
        }
        pending_drops_ = follow;
        return false;
    }

    template <bool Emit> bool after_value(Next& next) {
        skip_space();
        if (p_ == end_)
            return fail("the text ends inside an array or object");
        const bool object = stack_.back().object;
        const char c = *p_++;
        if (c == ',') {
            // An object's comma is written with the next key, which may be left out.
            if constexpr (Emit)
                if (!object)
                    *o_++ = ',';
            next = object ? Next::key : Next::value;
            return true;
        }
        if (c != (object ? '}' : ']')) {
            --p_;
            return fail(object ? "an object member is followed by neither a comma nor '}'"
                               : "an array element is followed by neither a comma nor ']'");
        }
        close<Emit>();
        return true;
    }

    template <bool Emit> void close() {
        if constexpr (Emit) {
            const Frame& frame = stack_.back();
            if (frame.object && stack_.size() == 1)
                add_root_defaults(frame.node);
            if (frame.object)
                order_members(frame.node);
            *o_++ = frame.object ? '}' : ']';
            nodes_[frame.node].set_span(static_cast<std::uint32_t>(nodes_.size()));
        }
        stack_.pop_back();
    }

    template <bool Emit> bool scalar(char c) {
        switch (c) {
        case '"': return string<Emit>();
        case 't': return literal<Emit>("true", JsonNodeType::true_value);
        case 'f': return literal<Emit>("false", JsonNodeType::false_value);
        case 'n': return literal<Emit>("null", JsonNodeType::null_value);
        default:
            if (c == '-' || is_digit(c))
                return number<Emit>();
            return fail("a value is expected");
        }
    }

    template <bool Emit> bool literal(std::string_view word, JsonNodeType type) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return fail("an unknown literal");
        p_ += word.size();
        if constexpr (Emit) {
            add_node(type, written(), word.size());
            std::memcpy(o_, word.data(), word.size());
            o_ += word.size();
        }
        return true;
    }

    bool digits() {
        if (p_ == end_ || !is_digit(*p_))
            return fail("a number lacks a digit");
        while (p_ != end_ && is_digit(*p_))
            ++p_;
        return true;
    }

    template <bool Emit> bool number() {
        const char* start = p_;
        if (*p_ == '-')
            ++p_;
        if (p_ != end_ && *p_ == '0')
            ++p_;
        else if (!digits())
            return false;
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            integer = false;
            if (!digits())
                return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            integer = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (!digits())
                return false;
        }
        const std::string_view text(start, static_cast<std::size_t>(p_ - start));
        if (integer && fits_64_bits(text)) {
            if constexpr (Emit) {
                const std::string_view shown = text == "-0" ? std::string_view("0") : text;
                add_node(JsonNodeType::integer, written(), shown.size());
                std::memcpy(o_, shown.data(), shown.size());
                o_ += shown.size();
            }
            return true;
        }
        const auto value = number_value(text);
        if (!value || !std::isfinite(*value)) {
            p_ = start;
            return fail("a number is too large");
        }
        if constexpr (Emit)
            write_float(*value, text.size());
        return true;
    }

    // nlohmann's own printing of a float, which may be longer than the text it was read from.
    void write_float(double value, std::size_t read) {
        const std::string shown = nlohmann::json(value).dump();
        if (shown.size() > read) {
            const std::size_t at = written();
            out_.resize(out_.size() + shown.size() - read);
            o_ = out_.data() + at;
        }
        add_node(JsonNodeType::real, written(), shown.size());
        std::memcpy(o_, shown.data(), shown.size());
        o_ += shown.size();
    }

    // At an opening quote; leaves `p_` after the closing one. The text never grows: every
    // escape dump() writes is at most as long as the one read.
    template <bool Emit> bool string() {
        ++p_;
        char* o = o_;
        if constexpr (Emit)
            *o++ = '"';
        const std::size_t start = static_cast<std::size_t>(o - out_.data());
        bool escaped = false;
        for (;;) {
            while (end_ - p_ >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p_, 8);
                if (!plain_word(word))
                    break;
                if constexpr (Emit) {
                    std::memcpy(o, &word, 8);
                    o += 8;
                }
                p_ += 8;
            }
            if (p_ == end_)
                return fail("the text ends inside a string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"')
                break;
            if (c == '\\') {
                char scratch[8];
                char* to = Emit ? o : scratch;
                if (!escape(to))
                    return false;
                if constexpr (Emit) {
                    escaped |= *o == '\\';
                    o = to;
                }
            } else if (c < 0x20) {
                return fail("a string holds a control character");
            } else if (c < 0x80) {
                if constexpr (Emit)
                    *o++ = static_cast<char>(c);
                ++p_;
            } else {
                const std::size_t length = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                         reinterpret_cast<const unsigned char*>(end_));
                if (length == 0)
                    return fail("a string is not valid UTF-8");
                if constexpr (Emit) {
                    std::memcpy(o, p_, length);
                    o += length;
                }
                p_ += length;
            }
        }
        ++p_;
        if constexpr (Emit) {
            const std::size_t length = static_cast<std::size_t>(o - out_.data()) - start;
            if (length > max_span)
                return fail("a string is too long");
            if (escaped)
                escaped_.push_back(static_cast<std::uint32_t>(nodes_.size()));
            add_node(escaped ? JsonNodeType::escaped_string : JsonNodeType::string, start,
                     length);
            *o++ = '"';
            o_ = o;
        }
        return true;
    }

    // At a backslash in a string: writes the character as dump() does to `o`.
    bool escape(char*& o) {
        if (end_ - p_ < 2)
            return fail("the text ends inside a string");
        const char kind = p_[1];
        std::uint32_t code = 0;
        switch (kind) {
        case '"': code = '"'; break;
        case '\\': code = '\\'; break;
        case '/': code = '/'; break;
        case 'b': code = '\b'; break;
        case 'f': code = '\f'; break;
        case 'n': code = '\n'; break;
        case 'r': code = '\r'; break;
        case 't': code = '\t'; break;
        case 'u': return unicode_escape(o);
        default: return fail("a string holds an invalid escape");
        }
        p_ += 2;
        write_code_point(o, code);
        return true;
    }

    bool unicode_escape(char*& o) {
        const long high = end_ - p_ >= 6 ? hex4(p_ + 2) : -1;
        if (high < 0)
            return fail("a string holds an invalid \\u escape");
        auto code = static_cast<std::uint32_t>(high);
        if (code >= 0xDC00 && code <= 0xDFFF)
            return fail("a string holds a lone surrogate");
        if (code >= 0xD800 && code <= 0xDBFF) {
            const long low = end_ - p_ >= 12 && p_[6] == '\\' && p_[7] == 'u' ? hex4(p_ + 8) : -1;
            if (low < 0xDC00 || low > 0xDFFF)
                return fail("a string holds a lone surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            p_ += 6;
        }
        p_ += 6;
        write_code_point(o, code);
        return true;
    }

    // A key's value: its text, or for the rare key with escapes its decoded copy.
    std::string_view key_text(std::uint32_t node) {
        const JsonNode& n = nodes_[node];
        const std::string_view text(out_.data() + n.offset, n.span());
        if (n.type() == JsonNodeType::string)
            return text;
        auto& decoded = decoded_keys_.emplace_front();
        append_unescaped(text, decoded);
        return decoded;
    }

    static bool plain_text(std::string_view text) {
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
    }

    bool has_member(std::uint32_t object, std::string_view key) {
        const auto end = static_cast<std::uint32_t>(nodes_.size());
        for (std::uint32_t i = object + 1; i < end; i = next_sibling(i + 1))
            if (key_text(i) == key)
                return true;
        return false;
    }

    // Appends the default members the root object lacks; ordering them follows.
    void add_root_defaults(std::uint32_t object) {
        auto put_string = [this](std::string_view text) {
            *o_++ = '"';
            add_node(JsonNodeType::string, written(), text.size());
            std::memcpy(o_, text.data(), text.size());
            o_ += text.size();
            *o_++ = '"';
        };
        for (const auto& [key, value] : options_.root_defaults) {
            if (has_member(object, key))
                continue;
            if (written() != nodes_[object].offset + 1)
                *o_++ = ',';
            put_string(key);
            *o_++ = ':';
            put_string(value);
        }
    }

    std::uint32_t next_sibling(std::uint32_t index) const {
        const auto type = nodes_[index].type();
        const bool container = type == JsonNodeType::object || type == JsonNodeType::array;
        return container ? nodes_[index].span() : index + 1;
    }

    // Puts the members of the object being closed in nlohmann's order: sorted by key bytes,
    // of a repeated key only the last. Their text and nodes are moved in place.
    void order_members(std::uint32_t object) {
        members_.clear();
        decoded_keys_.clear();
        const auto end = static_cast<std::uint32_t>(nodes_.size());
        bool in_order = true;
        for (std::uint32_t i = object + 1; i < end;) {
            const std::uint32_t next = next_sibling(i + 1);
            const std::uint32_t begin = nodes_[i].offset - 1;
            if (!members_.empty())
                members_.back().text_end = begin - 1; // before the comma
            members_.push_back(Member{key_text(i), i, next, begin, 0});
            const std::size_t n = members_.size();
            in_order = in_order && (n == 1 || members_[n - 2].key < members_[n - 1].key);
            i = next;
        }
        if (in_order)
            return;
        members_.back().text_end = static_cast<std::uint32_t>(written());
        sort_by_key(members_);
        const std::size_t text_base = nodes_[object].offset + 1;
        move_members(members_, text_base, object + 1);
    }

    // A stable sort; the few members of most objects are sorted in place, without a buffer.
    static void sort_by_key(std::vector<Member>& members) {
        auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
        if (members.size() > 32) {
            std::stable_sort(members.begin(), members.end(), by_key);
            return;
        }
        for (std::size_t i = 1; i < members.size(); ++i) {
            Member m = members[i];
            std::size_t j = i;
            for (; j > 0 && by_key(m, members[j - 1]); --j)
                members[j] = members[j - 1];
            members[j] = m;
        }
    }

    void move_members(const std::vector<Member>& placed, std::size_t text_base,
                      std::uint32_t node_base) {
        const std::size_t text_size = written() - text_base;
        text_scratch_.resize(text_size);
        node_scratch_.resize(nodes_.size() - node_base);
        moves_.clear();
        std::size_t text_at = 0;
        std::size_t node_at = 0;
        for (std::size_t k = 0; k < placed.size(); ++k) {
            const Member& m = placed[k];
            if (k + 1 < placed.size() && placed[k + 1].key == m.key)
                continue; // a later member has the same key
            if (text_at != 0)
                text_scratch_[text_at++] = ',';
            const auto text_shift = static_cast<std::uint32_t>(text_base + text_at - m.text_begin);
            const auto node_shift = static_cast<std::uint32_t>(node_base + node_at - m.first_node);
            moves_.push_back({m.first_node, m.end_node, node_shift});
            std::memcpy(text_scratch_.data() + text_at, out_.data() + m.text_begin,
                        m.text_end - m.text_begin);
            text_at += m.text_end - m.text_begin;
            // Offsets and skip links move by the member's shift (unsigned, wrapping).
            const std::uint32_t span_shift = node_shift << JsonNode::type_bits;
            for (std::uint32_t i = m.first_node; i < m.end_node; ++i, ++node_at) {
                JsonNode node = nodes_[i];
                const auto type = node.type();
                node.offset += text_shift;
                if (type == JsonNodeType::object || type == JsonNodeType::array)
                    node.type_and_span += span_shift;
                node_scratch_[node_at] = node;
            }
        }
        std::memcpy(out_.data() + text_base, text_scratch_.data(), text_at);
        o_ = out_.data() + text_base + text_at;
        renumber_escaped(node_base);
        std::copy_n(node_scratch_.begin(), node_at, nodes_.begin() + node_base);
        nodes_.resize(node_base + node_at);
    }

    // The escaped strings among the moved nodes get their new numbers (or go with a repeated
    // key's member); the list stays ascending.
    void renumber_escaped(std::uint32_t node_base) {
        auto first = std::lower_bound(escaped_.begin(), escaped_.end(), node_base);
        if (first == escaped_.end())
            return;
        std::sort(moves_.begin(), moves_.end(),
                  [](const Move& a, const Move& b) { return a.first_node < b.first_node; });
        auto kept = first;
        for (auto it = first; it != escaped_.end(); ++it) {
            auto move = std::upper_bound(
                moves_.begin(), moves_.end(), *it,
                [](std::uint32_t node, const Move& m) { return node < m.first_node; });
            if (move != moves_.begin() && *it < std::prev(move)->end_node)
                *kept++ = *it + std::prev(move)->node_shift;
        }
        escaped_.erase(kept, escaped_.end());
        std::sort(first, escaped_.end());
    }

    struct Move {
        std::uint32_t first_node, end_node;
        std::uint32_t node_shift; // wrapping
    };

    const char* const begin_;
    const char* p_;
    const char* const end_;
    const CompactParseOptions& options_;
    std::string out_; // sized so that what is still to read always fits behind `o_`
    char* o_ = nullptr;
    std::vector<JsonNode> nodes_;
    std::vector<std::uint32_t> escaped_;
    std::vector<Frame> stack_;
    std::uint64_t pending_drops_ = 0; // the drop paths that go on into the next value
    const char* failure_ = "";
    std::size_t failure_at_ = 0;
    // Scratch of order_members, kept between objects.
    std::vector<Member> members_;
    std::forward_list<std::string> decoded_keys_; // stays put as it grows
    std::string text_scratch_;
    std::vector<JsonNode> node_scratch_;
    std::vector<Move> moves_;
};

Outcome<CompactJson> CompactJson::parse(std::string_view text, const CompactParseOptions& options) {
    return Parser(text, options).run();
}

} // namespace velor::common
