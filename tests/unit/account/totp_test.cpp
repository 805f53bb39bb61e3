/*
 * Tests the one-time-code pieces. These are HOTP and Authenticator against the RFC 6238 SHA-1
 * vectors, the one-step window and strict six-digit form of match, and strict RFC 4648 base32.
 * They also cover the checks on stored secrets, fresh secrets, the otpauth address, the grouped
 * manual key and the QR symbol drawn as SVG. An Authenticator is built from a base32 secret and an
 * account name; code_at gives the code of a time step, and match gives back the step a code
 * belongs to. check_totp_code and authenticator_setup take the same secret and account, and the
 * setup's SVG is checked against the dark modules encode_qr gives for the same address.
 */
#include "account/totp.hpp"

#include <gtest/gtest.h>

#include "account/qr_svg.hpp"

namespace velor::account {
namespace {

// Copies the characters as bytes with no terminator, so string keys and expected plain texts
// compare as byte vectors.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// RFC 6238 appendix B, SHA-1 rows (8 digits; the 6-digit code is the last six).
TEST(Totp, MatchesTheRfc6238Sha1Vectors) {
    auto key = bytes_of("12345678901234567890");
    struct Case {
        std::uint64_t unix_time;
        std::uint32_t code;
    } cases[] = {
        {59, 94287082},         {1111111109, 7081804},  {1111111111, 14050471},
        {1234567890, 89005924}, {2000000000, 69279037}, {20000000000, 65353130},
    };
    auto authenticator = Authenticator::build(base32_encode(key), "rfc");
    ASSERT_TRUE(authenticator.ok());
    for (const auto& c : cases) {
        EXPECT_EQ(hotp(key, time_step(c.unix_time), 8), c.code) << c.unix_time;
        // The six-digit code is the last six digits, zero-padded on the left: 7081804 gives 81804
        // and then "081804".
        std::string six = std::to_string(c.code % 1000000);
        six.insert(0, 6 - six.size(), '0');
        EXPECT_EQ(authenticator->code_at(time_step(c.unix_time)), six);
        // match returns the step it matched, not just whether it matched.
        EXPECT_EQ(authenticator->match(six, c.unix_time), time_step(c.unix_time));
    }
}

TEST(Totp, AcceptsOneStepEitherWayAndNoMore) {
    auto secret = base32_encode(bytes_of("12345678901234567890"));
    auto authenticator = Authenticator::build(secret, "rfc");
    ASSERT_TRUE(authenticator.ok());
    const std::uint64_t now = 1704067215; // step 56822407
    const std::uint64_t step = time_step(now);
    // Offsets −1, 0 and +1 match with their own step; −2 and +2 give nullopt.
    for (int offset : {-2, -1, 0, 1, 2}) {
        auto code = authenticator->code_at(step + offset);
        auto matched = authenticator->match(code, now);
        if (offset >= -1 && offset <= 1)
            EXPECT_EQ(matched, step + offset) << offset;
        else
            EXPECT_EQ(matched, std::nullopt) << offset;
    }
    // At the epoch there is no step before the first one.
    EXPECT_EQ(authenticator->match(authenticator->code_at(0), 5), std::optional<std::uint64_t>(0));
    // Time 5 lies in step 0, so step 1 is the step ahead and still matches, giving 1 back.
    EXPECT_EQ(authenticator->match(authenticator->code_at(1), 5), std::optional<std::uint64_t>(1));
}

TEST(Totp, CodesOfTheWrongFormNeverMatch) {
    auto secret = base32_encode(bytes_of("12345678901234567890"));
    auto authenticator = Authenticator::build(secret, "rfc");
    const std::uint64_t now = 59;
    std::string good = authenticator->code_at(time_step(now)); // "287082"
    // Five digits, seven digits, an inner space, a plus sign, a leading space, a letter and an
    // empty code are each refused.
    for (std::string code :
         {good.substr(1), good + "0", good.substr(0, 3) + " " + good.substr(3),
          "+" + good.substr(1), " " + good, std::string("28708a"), std::string("")})
        EXPECT_EQ(authenticator->match(code, now), std::nullopt) << "'" << code << "'";
    // The right code still matches at the same time, so the refusals above come from the form
    // alone.
    EXPECT_TRUE(authenticator->match(good, now).has_value());
}

TEST(Base32, FollowsRfc4648Strictly) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},
                 {"f", "MY"},
                 {"fo", "MZXQ"},
                 {"foo", "MZXW6"},
                 {"foob", "MZXW6YQ"},
                 {"fooba", "MZXW6YTB"},
                 {"foobar", "MZXW6YTBOI"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base32_encode(bytes_of(c.plain)), c.encoded);
        EXPECT_EQ(base32_decode(c.encoded), bytes_of(c.plain));
    }
    // Decoding takes the padded form too, but only when the padding fills the last eight-character
    // block: "MY" plus six '=' makes eight, while a seventh '=' makes nine.
    EXPECT_EQ(base32_decode("MZXW6YTBOI======"), bytes_of("foobar"));
    EXPECT_EQ(base32_decode("MY======"), bytes_of("f"));
    EXPECT_EQ(base32_decode("MY======="), std::nullopt); // seven '='
    // Lower case is refused, as are '1' (outside the alphabet) and '=' before the end in the next
    // two lines.
    EXPECT_EQ(base32_decode("mzxw6ytboi"), std::nullopt);
    EXPECT_EQ(base32_decode("MZXW1YTB"), std::nullopt);
    EXPECT_EQ(base32_decode("MZ=XW6"), std::nullopt);
}

// Secrets that fail to decode (lower case, trailing non-ASCII bytes, an inner space) count as
// damaged. One that decodes but is shorter (24 characters, 15 bytes) gets the set-up message
// instead, as does an account name containing ':'.
TEST(Authenticator, RefusesSecretsItCannotUse) {
    const std::string good = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    struct Case {
        std::string secret;
        std::string account;
        const char* message;
    } cases[] = {
        {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "ada", "The authenticator secret is damaged."},
        {good + "\xc3\xa9", "ada", "The authenticator secret is damaged."},
        {"GEZDGNBV GY3TQOJQ", "ada", "The authenticator secret is damaged."},
        {"GEZDGNBVGY3TQOJQGEZDGNBV", "ada", "The authenticator could not be set up."},
        {good, "ad:a", "The authenticator could not be set up."},
    };
    for (const auto& c : cases) {
        // Every unusable secret is an internal error, and authenticator_setup refuses the same
        // secrets.
        auto checked = check_totp_code(c.secret, c.account, "123456", 59);
        ASSERT_FALSE(checked.ok()) << c.secret;
        EXPECT_EQ(checked.error().code(), ErrorCode::internal);
        EXPECT_EQ(checked.error().message(), c.message) << c.secret;
        EXPECT_FALSE(authenticator_setup(c.secret, c.account).ok());
    }
    // ok() only says the secret was usable: "123456" is not the code for time 59, so a wrong code
    // is not an error here, and trailing padding is accepted.
    EXPECT_TRUE(check_totp_code(good + "====", "ada", "123456", 59).ok());
    EXPECT_TRUE(check_totp_code(good, "ada", "123456", 59).ok());
}

TEST(Authenticator, NewSecretsAre160RandomBits) {
    auto first = make_authenticator_secret();
    auto second = make_authenticator_secret();
    ASSERT_TRUE(first.ok() && second.ok());
    // 32 base32 characters hold 32 × 5 = 160 bits, which decode to 20 bytes.
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(base32_decode(*first)->size(), 20u);
    EXPECT_NE(*first, *second);
}

TEST(Authenticator, OtpauthAddressCarriesSecretAndIssuer) {
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    auto plain = Authenticator::build(secret + "==", "ada.love-lace_1");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->otpauth_url(),
              "otpauth://totp/Velor:ada.love-lace_1?secret=" + secret + "&issuer=Velor");
    auto wide = Authenticator::build(secret, "zo\xc3\xab~x");
    // Non-ASCII bytes become upper-case %XX escapes (the two UTF-8 bytes of ë give %C3%AB), while
    // '.', '-', '_' and '~' stay as they are.
    EXPECT_EQ(wide->otpauth_url(),
              "otpauth://totp/Velor:zo%C3%AB~x?secret=" + secret + "&issuer=Velor");
    EXPECT_EQ(percent_encode("a b/c?&="), "a%20b%2Fc%3F%26%3D");
}

TEST(Authenticator, ManualKeyIsGroupsOfFour) {
    // Groups of four are joined by single spaces; a short last group stays as it is, and an empty
    // key stays empty.
    EXPECT_EQ(manual_key_of("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"),
              "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ");
    EXPECT_EQ(manual_key_of("ABCDEFGHIJ"), "ABCD EFGH IJ");
    EXPECT_EQ(manual_key_of(""), "");
}

// Counts every 'M' in the text, taken as one per dark square; the count is right only while
// nothing else in the SVG has an upper-case M.
int count_squares(const std::string& svg) {
    int n = 0;
    for (std::size_t pos = svg.find("M"); pos != std::string::npos; pos = svg.find('M', pos + 1))
        ++n;
    return n;
}

TEST(QrSvg, SizesModulesToReachTwoHundredTwentyPixels) {
    struct Case {
        int width;
        int unit;
        int pixels;
    } cases[] = {{21, 8, 232}, {37, 5, 225}, {45, 5, 265}, {177, 2, 370}};
    for (const auto& c : cases) {
        // The unit is the smallest whole pixel count that makes the symbol plus a four-module
        // quiet zone on each side reach 220. Width 21 gives (21 + 8) × 8 = 232, since 7 would give
        // 203; width 177 gives 185 × 2 = 370.
        EXPECT_EQ(qr_module_pixels(c.width), c.unit) << c.width;
        // Only the first and last modules are dark, so the path has a known first square.
        QrMatrix matrix{c.width, std::vector<bool>(static_cast<std::size_t>(c.width * c.width))};
        matrix.dark[0] = true;
        matrix.dark.back() = true;
        std::string svg = render_qr_svg(matrix);
        std::string size = std::to_string(c.pixels);
        EXPECT_NE(svg.find("width=\"" + size + "\" height=\"" + size + "\" viewBox=\"0 0 " + size +
                           " " + size + "\""),
                  std::string::npos)
            << svg.substr(0, 200);
        // The first dark module sits after the 4-module quiet zone.
        int q = 4 * c.unit;
        // With width 21 the unit is 8, so q is 32 and the first square starts "M32,32h".
        EXPECT_NE(svg.find("M" + std::to_string(q) + "," + std::to_string(q) + "h"),
                  std::string::npos);
    }
}

TEST(QrSvg, DrawsEveryDarkModuleOfTheEncodedAddress) {
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    auto setup = authenticator_setup(secret, "ada.lovelace");
    ASSERT_TRUE(setup.ok());
    auto matrix = encode_qr(Authenticator::build(secret, "ada.lovelace")->otpauth_url());
    ASSERT_TRUE(matrix.ok());
    // Normal QR symbols are 17 + 4 × version modules wide, so this rules out other symbol kinds.
    EXPECT_EQ((matrix->width - 17) % 4, 0) << "a normal (not micro) symbol";
    int dark = 0;
    for (bool d : matrix->dark)
        dark += d;
    const std::string& svg = setup->qr_svg;
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_NE(svg.find("fill=\"#ffffff\""), std::string::npos);
    EXPECT_NE(svg.find("<path fill=\"#000000\""), std::string::npos);
    EXPECT_NE(svg.find("crispEdges"), std::string::npos);
    // The drawn squares match the dark modules of encode_qr for the same address, one square each.
    EXPECT_EQ(count_squares(svg), dark);
    EXPECT_EQ(setup->manual_key, "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ");
}

} // namespace
} // namespace velor::account
