#include "common/debug_text.hpp"

#include <fmt/format.h>

namespace velor::common {

namespace {

// The first `max_echoed_bytes` bytes of the text, not splitting a UTF-8 sequence.
std::string_view echoed_part(std::string_view text) {
    if (text.size() <= max_echoed_bytes)
        return text;
    std::size_t end = max_echoed_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// The word cut, with its control characters escaped, and quotes and backslashes too when it
// goes between quotes.
std::string escaped(std::string_view text, bool in_quotes) {
    const std::string_view part = echoed_part(text);
    std::string out;
    out.reserve(part.size() + 8);
    for (unsigned char c : part) {
        if (!in_quotes && (c == '"' || c == '\\')) {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    if (part.size() < text.size())
        out += "...";
    return out;
}

} // namespace

std::string debug_escaped(std::string_view text) {
    return escaped(text, false);
}

std::string debug_quoted(std::string_view text) {
    return "\"" + escaped(text, true) + "\"";
}

} // namespace velor::common
