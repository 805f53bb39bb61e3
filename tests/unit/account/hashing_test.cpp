/*
 * Checks the argon2 layer and the recovery code helpers: argon2_raw against fixed vectors, the
 * encoded string that hash_password writes, and verify_password reading strings made by libargon2
 * itself, by hand and in damaged forms. hex and b64 are local encoders; they compare raw outputs
 * and build encoded strings with chosen fields. verify_password is expected to answer false for
 * every damaged or unsupported string.
 */
#include "account/hashing.hpp"

#include <argon2.h>
#include <openssl/evp.h>

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account_fixture.hpp"

namespace velor::account {
namespace {

// Two lower-case hex digits per byte, the form used by the expected tags.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes)
        out += fmt::format("{:02x}", b);
    return out;
}

// Base64 without padding, as PHC strings write it.
std::string b64(const std::vector<std::uint8_t>& bytes) {
    // EVP_EncodeBlock writes four characters for every started group of three bytes, plus a
    // terminating NUL, hence the +1. For 16 bytes that is 25 characters, n is 24 and two '=' are
    // stripped, leaving 22.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    return out;
}

// RFC 9106 section 5: the same inputs for the three variants, version 0x13.
TEST(Argon2, MatchesTheRfc9106Vectors) {
    std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
    struct Case {
        Argon2Variant variant;
        const char* tag;
    } cases[] = {
        {Argon2Variant::d, "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},
        {Argon2Variant::i, "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"},
        {Argon2Variant::id, "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"},
    };
    for (const auto& c : cases) {
        Argon2Input input;
        input.variant = c.variant;
        input.version = 0x13;
        input.params = {32, 3, 4};
        input.password = password;
        input.salt = salt;
        input.secret = secret;
        input.associated_data = ad;
        input.output_length = 32;
        // The result is checked with ok before it is dereferenced; a failure prints the serialized
        // error.
        auto tag = argon2_raw(input);
        ASSERT_TRUE(tag.ok()) << tag.error().serialize_compact();
        EXPECT_EQ(hex(*tag), c.tag);
    }
}

TEST(PasswordHash, HasTheStandardFormAndAFreshSaltEachTime) {
    auto first = hash_password("correct horse 42");
    auto second = hash_password("correct horse 42");
    ASSERT_TRUE(first.ok() && second.ok());
    // The parameter part is fixed by hash_password's defaults; this test calls it without its own
    // parameters.
    const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
    for (const std::string& hash : {*first, *second}) {
        ASSERT_EQ(hash.rfind(prefix, 0), 0u) << hash;
        std::string rest = hash.substr(prefix.size());
        auto dollar = rest.find('$');
        ASSERT_NE(dollar, std::string::npos);
        // 22 characters is a 16-byte salt in unpadded base64, and 43 characters a 32-byte output.
        EXPECT_EQ(dollar, 22u) << "salt characters";
        EXPECT_EQ(rest.size() - dollar - 1, 43u) << "output characters";
    }
    // Each call picks a new salt, so two hashes of one password differ, yet both verify.
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(verify_password("correct horse 42", *first));
    EXPECT_TRUE(verify_password("correct horse 42", *second));
    // A trailing space makes a different password; verify_password does not trim.
    EXPECT_FALSE(verify_password("correct horse 42 ", *first));
}

TEST(PasswordHash, VerifiesOtherVariantsVersionsAndParameters) {
    // Strings written by libargon2's own encoder, which the parser has to read back.
    struct Case {
        argon2_type type;
        std::uint32_t version;
        std::uint32_t t, m, p;
    } cases[] = {
        {Argon2_d, ARGON2_VERSION_10, 3, 64, 2},
        {Argon2_i, ARGON2_VERSION_10, 2, 32, 1},
        {Argon2_id, ARGON2_VERSION_13, 1, 16, 2},
    };
    // The password includes non-ASCII UTF-8 bytes, so they must pass into the hash unchanged.
    const std::string pwd = "p\xc3\xa4ssword";
    const std::string salt = "somesaltsomesalt";
    for (const auto& c : cases) {
        char encoded[256];
        // A null hash pointer with length 24 asks libargon2 for only the encoded string, with a
        // 24-byte output.
        ASSERT_EQ(argon2_hash(c.t, c.m, c.p, pwd.data(), pwd.size(), salt.data(), salt.size(),
                              nullptr, 24, encoded, sizeof encoded, c.type, c.version),
                  ARGON2_OK);
        EXPECT_TRUE(verify_password(pwd, encoded)) << encoded;
        EXPECT_FALSE(verify_password("password", encoded)) << encoded;
    }
    // Published reference strings for "password" / "somesalt".
    EXPECT_TRUE(verify_password(
        "password",
        "$argon2i$v=16$m=65536,t=2,p=1$c29tZXNhbHQ$9sTbSlTio3Biev89thdrlKKiCaYsjjYVJxGAL3swxpQ"));
    EXPECT_TRUE(verify_password(
        "password",
        "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA"));
    // Without "v=" the version is 19, so the version-16 output no longer matches.
    EXPECT_FALSE(verify_password(
        "password",
        "$argon2i$m=65536,t=2,p=1$c29tZXNhbHQ$9sTbSlTio3Biev89thdrlKKiCaYsjjYVJxGAL3swxpQ"));
}

// Hashes with associated data and then checks that verify_password reads it back from the data=
// field. With data= missing the tag no longer matches; a keyid field is accepted and passed over.
TEST(PasswordHash, ReadsAssociatedDataFromTheString) {
    std::vector<std::uint8_t> salt(16, 7), ad = {1, 2, 3};
    const std::string pwd = "with data";
    Argon2Input input;
    input.params = {8, 1, 1};
    input.password = {reinterpret_cast<const std::uint8_t*>(pwd.data()), pwd.size()};
    input.salt = salt;
    input.associated_data = ad;
    auto tag = argon2_raw(input);
    ASSERT_TRUE(tag.ok());
    std::string salt_b64 = b64(salt), tag_b64 = b64(*tag);
    EXPECT_TRUE(verify_password(
        pwd, fmt::format("$argon2id$v=19$m=8,t=1,p=1,data=AQID${}${}", salt_b64, tag_b64)));
    EXPECT_TRUE(verify_password(pwd, fmt::format("$argon2id$v=19$m=8,t=1,p=1,keyid=AAAA,"
                                                 "data=AQID${}${}",
                                                 salt_b64, tag_b64)));
    EXPECT_FALSE(
        verify_password(pwd, fmt::format("$argon2id$v=19$m=8,t=1,p=1${}${}", salt_b64, tag_b64)));
}

TEST(PasswordHash, DamagedStringsNeverVerify) {
    // Light parameters keep the test fast. The genuine string is altered below to check that
    // damage is detected.
    auto good = hash_password("pw", {8, 1, 1});
    ASSERT_TRUE(good.ok());
    ASSERT_TRUE(verify_password("pw", *good));
    const std::string& g = *good;
    auto salt_start = g.find('$', g.find("p=1")) + 1;
    std::string salt_and_output = g.substr(salt_start);
    const char* cases[] = {
        "",
        "$",
        "$argon2id",
        "$argon2id$v=19$m=8,t=1,p=1",
        "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW",
        "$argon2x$v=19$m=8,t=1,p=1$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=18$m=8,t=1,p=1$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$m=0,t=1,p=1$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$m=8,t=0,p=1$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$m=8,t=1,p=0$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$m=8,t=1,p=2$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$m=8,t=1,p=16777216$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$m=8,t=1,p=99999999999$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$m=08,t=1,p=1$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$t=1,m=8,p=1$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$m=8,t=1,p=1,x=1$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$m=8,t=1,p=1,data=*$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$AAAAAAAAAAAAAAAAAAAAAA",      // salt of 4 bytes
        "$argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHQ$AAA",                    // output of 2 bytes
        "$argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHQ$A",                      // impossible length
        "$argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHR$AAAAAAAAAAAAAAAAAAAAAA", // stray low bits
        "$argon2id$v=19$m=8,t=1,p=1$c29t ZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA",
        "$argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA$",
    };
    // Each string breaks exactly one rule: a missing part, an unknown variant or version, a zero
    // or too-large parameter, a leading zero, a wrong field order, an unknown field, bad base64, a
    // short salt or output, or an extra '$'.
    for (const char* text : cases)
        EXPECT_FALSE(verify_password("pw", text)) << text;
    // The genuine string cut short or changed in its output.
    EXPECT_FALSE(verify_password("pw", g.substr(0, g.size() - 4)));
    EXPECT_FALSE(verify_password("pw", g.substr(0, g.size() - 1)));
    std::string flipped = g;
    // Changing the last base64 character changes the stored output, so the password no longer
    // matches.
    flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_password("pw", flipped));
    // Puts $argon2i in place of the first nine characters, $argon2id, so only the variant changes.
    EXPECT_FALSE(verify_password("pw", "$argon2i" + g.substr(9)));
}

// Ten distinct codes of nine characters, each with a hyphen at index 4; every other character
// comes from recovery_alphabet and is none of I, O, 0 or 1.
TEST(RecoveryCodes, TenCodesOfTheShownForm) {
    auto codes = make_recovery_codes();
    ASSERT_TRUE(codes.ok());
    ASSERT_EQ(codes->size(), 10u);
    std::set<std::string> distinct(codes->begin(), codes->end());
    EXPECT_EQ(distinct.size(), 10u);
    for (const auto& code : *codes) {
        ASSERT_EQ(code.size(), 9u) << code;
        EXPECT_EQ(code[4], '-');
        for (std::size_t i = 0; i < code.size(); ++i) {
            if (i == 4)
                continue;
            EXPECT_NE(recovery_alphabet.find(code[i]), std::string_view::npos) << code;
            EXPECT_EQ(std::string_view("IO01").find(code[i]), std::string_view::npos) << code;
        }
    }
}

// Normalizing drops spaces and hyphens wherever they are, upper-cases letters and removes
// non-ASCII bytes, so an empty or all-hyphen entry gives an empty string.
TEST(RecoveryCodes, NormaliseTheWaysAUserTypesThem) {
    struct Case {
        const char* entered;
        const char* normalized;
    } cases[] = {
        {"ABCD-EF23", "ABCDEF23"},
        {"abcd-ef23", "ABCDEF23"},
        {"abcd ef23", "ABCDEF23"},
        {"  ABCD-EF23  ", "ABCDEF23"},
        {"AB-CD-EF-23", "ABCDEF23"},
        {"ABCDEF23", "ABCDEF23"},
        {"AB\xc3\x84"
         "CD-EF23",
         "ABCDEF23"},
        {"", ""},
        {"--", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize_recovery_code(c.entered), c.normalized) << c.entered;
}

// The first code appears twice; the search returns index 0, the first hash that matches, not 2. An
// empty hash list gives nullopt.
TEST(RecoveryCodes, MatchTheFirstHashWhateverTheHyphenPosition) {
    std::vector<std::string> codes = {"AAAA-BBBB", "CCCC-DDDD", "AAAA-BBBB"};
    auto hashes = hash_recovery_codes(codes, test::light_argon2);
    ASSERT_TRUE(hashes.ok());
    EXPECT_EQ(find_recovery_hash(normalize_recovery_code("aa-aa-bb-bb"), *hashes),
              std::optional<std::size_t>(0));
    EXPECT_EQ(find_recovery_hash(normalize_recovery_code("CCCCDDDD"), *hashes),
              std::optional<std::size_t>(1));
    EXPECT_EQ(find_recovery_hash("EEEEFFFF", *hashes), std::nullopt);
    EXPECT_EQ(find_recovery_hash("AAAABBBB", {}), std::nullopt);
}

} // namespace
} // namespace velor::account
