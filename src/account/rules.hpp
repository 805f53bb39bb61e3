// The rules for names, user names and passwords at account creation and password reset.
// Characters are Unicode scalar values; "letter" is the Alphabetic property, "digit or
// number" the Unicode number categories.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace velor::account {

// The value without Unicode white space at either end.
std::string trim_white_space(std::string_view text);

// 1 to 40 letters, spaces, apostrophes or hyphens once trimmed; the trimmed value.
// `label` is "first name" or "last name".
Result<std::string> check_person_name(std::string_view value, std::string_view label);
// 3 to 32 letters, numbers, '.', '-' or '_', not trimmed.
Status check_user_name(std::string_view value);
// 10 to 128 characters with a letter and an ASCII digit, not trimmed.
Status check_password_rule(std::string_view value);

// The user-name comparison of the sign-in flows: same bytes, ASCII letters without case.
bool user_name_matches(std::string_view entered_trimmed, std::string_view stored);

} // namespace velor::account
