/*
 * Table tests for the account input rules: person names, user names, passwords, user name matching
 * and white space trimming. Each case gives an input and either the value to be stored or just
 * whether it is accepted. Refusals are checked for the invalid_input code or the fixed message.
 * Lengths are counted in characters rather than bytes, as the repeated multi-byte letters at each
 * limit show.
 */
#include "account/rules.hpp"

#include <gtest/gtest.h>

namespace velor::account {
namespace {

// Builds a string of n copies of piece, used to reach the length limits.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

TEST(NameRule, AcceptsLettersSpacesApostrophesAndHyphens) {
    // An empty optional marks a case the rule must refuse.
    const std::optional<std::string> refused;
    struct Case {
        std::string value;
        std::optional<std::string> stored;
    } cases[] = {
        {repeat("a", 40), repeat("a", 40)},
        {repeat("a", 41), refused},
        {"  Ada  ", "Ada"},
        {"O'Brien", "O'Brien"},
        {"Jean-Luc", "Jean-Luc"},
        {"Mary Ann", "Mary Ann"},
        {"Zoë", "Zoë"},
        {"Ἀθηνᾶ", "Ἀθηνᾶ"},
        {"\xe3\x80\x80Kim\xe2\x80\x83", "Kim"}, // ideographic space, em space
        {"R2D2", refused},
        {"J.R.", refused},
        {"   ", refused},
        {"", refused},
        {repeat("é", 40), repeat("é", 40)},
        {repeat("é", 41), refused},
    };
    // Forty characters is the limit: forty é take eighty bytes yet pass, so characters are
    // counted. Accepted names come back trimmed, including non-ASCII spaces. Digits, periods and
    // blank input are refused.
    for (const auto& c : cases) {
        // The second argument is the label placed in the refusal message, as the last-name call
        // below shows.
        auto checked = check_person_name(c.value, "first name");
        if (c.stored) {
            ASSERT_TRUE(checked.ok()) << c.value;
            EXPECT_EQ(*checked, *c.stored);
        } else {
            ASSERT_FALSE(checked.ok()) << c.value;
            EXPECT_EQ(checked.error().code(), ErrorCode::invalid_input);
            EXPECT_EQ(checked.error().message(), "Enter a first name (letters only).");
        }
    }
    EXPECT_EQ(check_person_name("1", "last name").error().message(),
              "Enter a last name (letters only).");
}

TEST(UserNameRule, AcceptsThreeToThirtyTwoLettersDigitsAndMarks) {
    struct Case {
        std::string value;
        bool accepted;
    } cases[] = {
        {"abc", true},
        {repeat("x", 32), true},
        {"ab", false},
        {repeat("x", 33), false},
        {"a.b_c-1", true},
        {"jürgen", true},
        {"用户名", true},
        {"١٢٣", true},
        {"ada lovelace", false},
        {" ada", false},
        {"ada ", false},
        {"ada@home", false},
        {"ada:1", false},
        {repeat("ü", 32), true},
        {repeat("ü", 33), false},
    };
    // Three to thirty-two characters are allowed, counted as characters: thirty-two ü pass at 64
    // bytes. Letters and digits of any script pass, as do '.', '-' and '_'. Spaces anywhere,
    // including at either end, fail, as do '@' and ':'.
    for (const auto& c : cases) {
        auto checked = check_user_name(c.value);
        EXPECT_EQ(checked.ok(), c.accepted) << c.value;
        if (!checked.ok())
            EXPECT_EQ(checked.error().message(),
                      "User names have 3 to 32 letters, digits, '.', '-' or '_'.");
    }
}

TEST(PasswordRule, NeedsTenToOneHundredTwentyEightWithALetterAndAnAsciiDigit) {
    struct Case {
        std::string value;
        bool accepted;
    } cases[] = {
        {"abcdefghi1", true},
        {"a123456789", true},
        {"abcdefgh1", false},
        {"abcdefghij", false},
        {"1234567890", false},
        {"abcdefghi" + std::string("\xd9\xa1"), false}, // Arabic-Indic digit one only
        {"a" + repeat("1", 127), true},
        {"a" + repeat("1", 128), false},
        {"äöüßäöüßä1", true}, // ten characters, more bytes
        {" abcdefgh1", true}, // not trimmed: the space counts
    };
    // The length is 10 to 128 characters: one letter plus 127 ones makes 128 and passes, and one
    // more fails. A letter and an ASCII digit are both needed, so nine letters and a 1 pass but
    // ten letters do not.
    for (const auto& c : cases) {
        auto checked = check_password_rule(c.value);
        EXPECT_EQ(checked.ok(), c.accepted) << c.value;
        if (!checked.ok())
            EXPECT_EQ(checked.error().message(),
                      "The password needs at least 10 characters with letters and digits.");
    }
}

TEST(UserNameMatch, IgnoresOnlyAsciiCase) {
    // Only ASCII letters fold: ADA matches ada, but JÜRGEN does not match jürgen. Prefixes and
    // trailing spaces are not ignored.
    EXPECT_TRUE(user_name_matches("ADA.Lovelace", "ada.lovelace"));
    EXPECT_TRUE(user_name_matches("jürgen", "jürgen"));
    EXPECT_FALSE(user_name_matches("JÜRGEN", "jürgen"));
    EXPECT_FALSE(user_name_matches("ada", "ada.lovelace"));
    EXPECT_FALSE(user_name_matches("ada ", "ada"));
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    // Tabs and newlines at the ends go, as does non-ASCII white space, while the space between 12
    // and 34 stays. Input made only of spaces becomes empty.
    EXPECT_EQ(trim_white_space("\t 123456 \n"), "123456");
    EXPECT_EQ(trim_white_space("\xc2\xa0"
                               "12 34\xe2\x80\xa8"),
              "12 34");
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space("x"), "x");
}

} // namespace
} // namespace velor::account
