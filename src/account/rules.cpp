/*
 * Checks the text a person enters for names, user names and passwords, counting length in Unicode
 * scalars rather than bytes. Letters are judged by common::is_alphabetic and numbers by ICU's
 * general category. Person names are trimmed of Unicode white space at both ends before the check.
 * user_name_matches compares an entered user name with the stored one, ignoring only ASCII case.
 */
#include "account/rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace velor::account {

namespace {

bool is_letter(char32_t c) {
    return common::is_alphabetic(c);
}

bool is_number(char32_t c) {
    // Decimal digits, letter numbers and other numbers all count, so digits of non-Latin scripts
    // are accepted in user names.
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

AppError invalid(std::string message) {
    return AppError(ErrorCode::invalid_input, std::move(message));
}

} // namespace

std::string trim_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // A malformed UTF-8 sequence gives a negative c and stops the trim, so broken bytes are
        // kept rather than skipped.
        if (c < 0 || !common::is_white_space(static_cast<char32_t>(c)))
            break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t prev = end;
        UChar32 c = 0;
        // U8_PREV stops at start, so the backward scan never reaches bytes the forward scan kept.
        // An all-white-space text leaves start equal to length and returns an empty string.
        U8_PREV(bytes, start, prev, c);
        if (c < 0 || !common::is_white_space(static_cast<char32_t>(c)))
            break;
        end = prev;
    }
    return std::string(
        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

Result<std::string> check_person_name(std::string_view value, std::string_view label) {
    std::string trimmed = trim_white_space(value);
    auto chars = common::to_scalars(trimmed);
    // Names must have 1 to 40 scalars after trimming. The trimmed text is returned, so callers
    // keep it without the outer spaces.
    bool ok = !chars.empty() && chars.size() <= 40;
    for (char32_t c : chars)
        ok = ok && (is_letter(c) || c == ' ' || c == '\'' || c == '-');
    if (!ok)
        return invalid(fmt::format("Enter a {} (letters only).", label));
    return trimmed;
}

Status check_user_name(std::string_view value) {
    // The value is not trimmed here, so a leading or trailing space fails the character rule.
    auto chars = common::to_scalars(value);
    bool ok = chars.size() >= 3 && chars.size() <= 32;
    for (char32_t c : chars)
        ok = ok && (is_letter(c) || is_number(c) || c == '.' || c == '-' || c == '_');
    if (!ok)
        return invalid("User names have 3 to 32 letters, digits, '.', '-' or '_'.");
    return ok_status();
}

Status check_password_rule(std::string_view value) {
    auto chars = common::to_scalars(value);
    bool letter = false;
    bool digit = false;
    for (char32_t c : chars) {
        letter = letter || is_letter(c);
        // Letters may be of any script, but only ASCII 0-9 counts as a digit. "abcdefghi1" (10
        // scalars) passes; "abcdefghij" fails for want of a digit.
        digit = digit || (c >= '0' && c <= '9');
    }
    if (chars.size() < 10 || chars.size() > 128 || !letter || !digit)
        return invalid("The password needs at least 10 characters with letters and digits.");
    return ok_status();
}

bool user_name_matches(std::string_view entered_trimmed, std::string_view stored) {
    // Byte lengths must be equal, and only A-Z are folded. "Alice" matches "alice", while
    // non-ASCII bytes must match exactly.
    if (entered_trimmed.size() != stored.size())
        return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        char a = entered_trimmed[i];
        char b = stored[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

} // namespace velor::account
