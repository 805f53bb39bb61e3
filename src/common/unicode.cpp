#include "common/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include "common/utf8.hpp"

namespace velor::common {

namespace {

using MapFunction = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*,
                             UErrorCode&);

std::string map_case(std::string_view text, MapFunction map) {
    std::string valid = is_valid_utf8(text) ? std::string(text) : decode_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: no Turkish dotless i or other language rules.
    map("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, nullptr,
        status);
    if (U_FAILURE(status))
        return valid; // only on allocation failure; the text unchanged is the safe answer
    return out;
}

} // namespace

std::string to_lower(std::string_view text) {
    return map_case(text, &icu::CaseMap::utf8ToLower);
}
std::string to_upper(std::string_view text) {
    return map_case(text, &icu::CaseMap::utf8ToUpper);
}

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

int scalar_width(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    if (c == 0xAD) // the soft hyphen is shown where a line breaks at it
        return 1;
    if (c >= 0x1160 && c <= 0x11FF) // Hangul jungseong and jongseong join the syllable
        return 0;
    switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
    case U_CONTROL_CHAR:
        return 0;
    default:
        break;
    }
    if (u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
        return 0;
    auto east_asian = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
    if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ||
        u_hasBinaryProperty(cp, UCHAR_EMOJI_PRESENTATION))
        return 2;
    return 1;
}

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (char32_t c : to_scalars(text))
        width += static_cast<std::size_t>(scalar_width(c));
    return width;
}

} // namespace velor::common
