/*
 * Rewrites a PromQL expression so that each metric selector also carries a matcher on the cluster
 * label. inject_cluster_label converts the text to code points and runs Scan once. Scan moves left
 * to right, copying text back as UTF-8. Strings, bracketed ranges and numbers are copied
 * unchanged. Other identifiers either get a matcher block appended or get the matcher inserted at
 * the start of an existing "{" block. label_list_ records that a grouping keyword was followed by
 * "(", so that the parenthesised label list is copied unchanged instead of being treated as metric
 * names.
 */
#include "monitoring/inject.hpp"

#include <array>

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace velor::monitoring {

namespace {

constexpr std::array<std::string_view, 6> group_keywords{"by",       "without",    "on",
                                                         "ignoring", "group_left", "group_right"};

// Words are compared after ASCII lowercasing, so "SUM" and "By" match too.
constexpr std::array<std::string_view, 30> reserved_words{
    "by",      "without", "on",          "ignoring",     "group_left", "group_right",
    "bool",    "offset",  "and",         "or",           "unless",     "sum",
    "avg",     "min",     "max",         "count",        "stddev",     "stdvar",
    "topk",    "bottomk", "quantile",    "count_values", "group",      "limitk",
    "limit_ratio", "inf", "nan",         "start",        "end",        "atan2"};

bool ascii_letter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(char32_t c) {
    return c >= '0' && c <= '9';
}

bool in(std::string_view word, const auto& table) {
    for (auto entry : table)
        if (entry == word)
            return true;
    return false;
}

// The matcher text: name="value" with the value as a compact JSON string literal.
std::string matcher_text(const ClusterLabel& label) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = label.name + "=\"";
    for (char ch : label.value) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out += "\"";
    return out;
}

// A backslash skips the character after it, except inside backtick strings. An unterminated string
// runs to the end of the input.
std::size_t skip_string(std::u32string_view chars, std::size_t start) {
    const char32_t quote = chars[start];
    std::size_t i = start + 1;
    while (i < chars.size()) {
        if (chars[i] == '\\' && quote != '`') {
            i += 2;
            continue;
        }
        if (chars[i] == quote)
            return i + 1;
        ++i;
    }
    return chars.size();
}

class Scan {
public:
    Scan(std::u32string_view chars, std::string matcher) : chars_(chars), matcher_(std::move(matcher)) {}

    std::string run() {
        while (i_ < chars_.size()) {
            char32_t c = chars_[i_];
            if (c == '{') {
                block();
            } else if (c == '"' || c == '\'' || c == '`') {
                copy_to(skip_string(chars_, i_));
            } else if (c == '[') {
                copy_through(']');
            } else if (c == '(' && label_list_) {
                copy_through(')');
                label_list_ = false;
            } else if (digit(c) || (c == '.' && i_ + 1 < chars_.size() && digit(chars_[i_ + 1]))) {
                std::size_t end = i_;
                while (end < chars_.size() &&
                       (ascii_letter(chars_[end]) || digit(chars_[end]) || chars_[end] == '.'))
                    ++end;
                copy_to(end);
            } else if (ascii_letter(c) || c == ':' || c == '_') {
                identifier();
            } else {
                // Any other single character, such as an operator, comma or ")", is copied as is.
                copy_to(i_ + 1);
            }
        }
        return out_;
    }

private:
    void copy_to(std::size_t end) {
        for (; i_ < end && i_ < chars_.size(); ++i_)
            common::append_utf8(out_, chars_[i_]);
    }
    void copy_through(char32_t closing) {
        std::size_t end = i_ + 1;
        while (end < chars_.size() && chars_[end] != closing)
            ++end;
        copy_to(end < chars_.size() ? end + 1 : end);
    }
    // At "{": the matcher, a comma when the block holds anything, then the block unchanged.
    void block() {
        out_ += "{" + matcher_;
        // For example, up{job="x"} becomes up{cluster="a", job="x"}, and up{} becomes
        // up{cluster="a"}. With no closing brace, end is the input length, and the last character
        // is left out of the emptiness test.
        const std::size_t end = find_closing_brace(chars_, i_ + 1);
        // The block's text without its last character (its closing brace when there is one).
        bool empty = true;
        for (std::size_t k = i_ + 1; k + 1 < end; ++k)
            if (!common::is_white_space(chars_[k]))
                empty = false;
        if (!empty)
            out_ += ", ";
        // The original "{" is skipped because "{" has already been written with the matcher.
        ++i_;
        copy_to(end);
    }
    void identifier() {
        std::size_t end = i_ + 1;
        while (end < chars_.size() && (ascii_letter(chars_[end]) || digit(chars_[end]) ||
                                       chars_[end] == ':' || chars_[end] == '_'))
            ++end;
        std::string word;
        for (std::size_t k = i_; k < end; ++k)
            word.push_back(static_cast<char>(chars_[k]));
        copy_to(end);
        std::string lowered = word;
        for (auto& ch : lowered)
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
        // Whitespace is looked past without being copied, so the following character decides the
        // case.
        std::size_t next = end;
        while (next < chars_.size() && common::is_white_space(chars_[next]))
            ++next;
        const char32_t after = next < chars_.size() ? chars_[next] : 0;
        if (in(lowered, group_keywords)) {
            // A keyword not followed by "(", such as a bare "on", sets nothing.
            label_list_ = after == '(';
            return;
        }
        label_list_ = false;
        // Reserved words and function names, which are followed by "(", get no matcher. For
        // example, "rate(" is left unchanged.
        if (in(lowered, reserved_words) || after == '(')
            return;
        if (after == '{') {
            // Whitespace between the metric name and its "{" is copied before the block is
            // rewritten.
            copy_to(next);
            block();
            return;
        }
        // A bare metric name gets its own block. For example, up becomes up{cluster="a"}.
        out_ += "{" + matcher_ + "}";
    }

    std::u32string_view chars_;
    std::string matcher_;
    std::string out_;
    std::size_t i_ = 0;
    bool label_list_ = false;
};

} // namespace

// Quoted strings are skipped, so a "}" inside a label value does not end the block.
std::size_t find_closing_brace(std::u32string_view chars, std::size_t start) {
    std::size_t i = start;
    while (i < chars.size()) {
        char32_t c = chars[i];
        if (c == '"' || c == '\'' || c == '`') {
            i = skip_string(chars, i);
            continue;
        }
        if (c == '}')
            return i + 1;
        ++i;
    }
    return chars.size();
}

std::string inject_cluster_label(bool central, const std::optional<ClusterLabel>& label,
                                 std::string_view expr) {
    // The expression is returned unchanged when the endpoint is not central or no label is set.
    if (!central || !label)
        return std::string(expr);
    const auto chars = common::to_scalars(expr);
    return Scan(chars, matcher_text(*label)).run();
}

} // namespace velor::monitoring
