/*
 * Writes text in form encoding: letters, digits and *-._ are copied, a space becomes '+', and
 * every other byte becomes '%' followed by two upper-case hex digits.
 */
#include "common/form_encoding.hpp"

namespace velor::common {

std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The byte is taken as unsigned, so a byte above 0x7F indexes the digit table with 8 to 15
        // rather than with a negative value.
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high nibble comes first, then the low one: byte 0xE9 gives "%E9".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

} // namespace velor::common
