#include "redact.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velor {
namespace {

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

class RedactTable : public ::testing::TestWithParam<Case> {};

TEST_P(RedactTable, MasksExactlyTheSecret) {
    const auto& c = GetParam();
    EXPECT_EQ(redact(c.input), c.expected);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

const std::string rsa_key = "-----BEGIN RSA PRIVATE KEY-----\n"
                            "MIIEowIBAAKCAQEA0Z3VS5JJcds3xfn/ygWyF8PbnGy0AHB7MhgHcTz6sE2I2yPB\n"
                            "aFDrBz9vFqU4yVq+dcHsNbBqCjtNjsyoZ0mW8pN/NX4RHVNmfA==\n"
                            "-----END RSA PRIVATE KEY-----";
const std::string ec_key = "-----BEGIN EC PRIVATE KEY-----\r\nMHcCAQEEIC\r\n"
                           "-----END EC PRIVATE KEY-----";
const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n"
                                "-----END CERTIFICATE-----";

INSTANTIATE_TEST_SUITE_P(
    Shapes, RedactTable,
    ::testing::Values(
        // Authorization values keep the key, its spacing and separator.
        Case{"AuthorizationBearerHeader", "Authorization: Bearer abc.def-123",
             "Authorization: [REDACTED]"},
        Case{"AuthorizationEqualsNoScheme", "authorization=dXNlcjpwYXNz",
             "authorization=[REDACTED]"},
        Case{"AuthorizationBasicStopsAtSemicolon", "AUTHORIZATION : Basic dXNlcjpw; next",
             "AUTHORIZATION : [REDACTED]; next"},
        Case{"AuthorizationStopsAtComma", "Authorization: Bearer tok, Accept: json",
             "Authorization: [REDACTED], Accept: json"},
        // Bearer tokens anywhere else, always with a capital B.
        Case{"BearerInText", "sent bearer abc123== to the server",
             "sent Bearer [REDACTED] to the server"},
        Case{"BearerUpperCase", "BEARER xyz/+_~.=-", "Bearer [REDACTED]"},
        Case{"BearerInsideWordUntouched", "unbearer abc", "unbearer abc"},
        Case{"BearerWithoutTokenUntouched", "the Bearer", "the Bearer"},
        // Private key blocks become one label; certificates stay.
        Case{"RsaKeyBlock", "key:\n" + rsa_key + "\ndone", "key:\n[REDACTED PRIVATE KEY]\ndone"},
        Case{"EcKeyBlockCrLf", ec_key, "[REDACTED PRIVATE KEY]"},
        Case{"TwoKeyBlocksEachShortest", rsa_key + " between " + ec_key,
             "[REDACTED PRIVATE KEY] between [REDACTED PRIVATE KEY]"},
        Case{"CertificateUntouched", certificate, certificate},
        Case{"KeyBlockWithoutEndUntouched", "-----BEGIN PRIVATE KEY-----\nMIIE",
             "-----BEGIN PRIVATE KEY-----\nMIIE"},
        // JSON web tokens need two parts of at least eight characters.
        Case{"JwtMasked",
             "got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmN_Xg-L0n3",
             "got [REDACTED JWT]"},
        Case{"JwtShortestParts", "eyJ12345678.abcdefgh.x", "[REDACTED JWT]"},
        Case{"JwtFirstPartSevenUntouched", "eyJ1234567.abcdefgh.x", "eyJ1234567.abcdefgh.x"},
        Case{"JwtSecondPartSevenUntouched", "eyJ12345678.abcdefg.x", "eyJ12345678.abcdefg.x"},
        // Kubeconfig client key and certificate data, bare or quoted.
        Case{"KubeKeyDataBare", "    client-key-data: LS0tLS1CRUdJTi==\n",
             "    client-key-data: [REDACTED]\n"},
        Case{"KubeCertDataSingleQuoted", "client-certificate-data: 'LS0t'",
             "client-certificate-data: [REDACTED]"},
        Case{"KubeKeyDataJson", R"({"client-key-data": "LS0t", "x": 1})",
             R"({"client-key-data": [REDACTED], "x": 1})"},
        Case{"KubeCertDataBraces", "{client-certificate-data=abc}",
             "{client-certificate-data=[REDACTED]}"},
        // User information in URLs.
        Case{"UrlUserAndPassword", "GET https://user:pass@example.com/path",
             "GET https://[REDACTED]@example.com/path"},
        Case{"UrlUserOnly", "proxy http://bob@proxy:3128", "proxy http://[REDACTED]@proxy:3128"},
        Case{"UrlPasswordWithAt", "https://u:p@ss@host/x", "https://[REDACTED]@host/x"},
        Case{"UrlAtInPathUntouched", "https://example.com/a@b", "https://example.com/a@b"},
        Case{"UrlAtInNextJsonStringUntouched", R"({"url":"https://h.example","mail":"a@b.c"})",
             R"({"url":"https://h.example","mail":"a@b.c"})"},
        Case{"UrlAlreadyMaskedStays", "https://[REDACTED]@host", "https://[REDACTED]@host"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    Environment, RedactTable,
    ::testing::Values(Case{"JsonEntry", R"({"name":"DB_PASSWORD","value":"hunter2"})",
                           R"({"name":"DB_PASSWORD","value":[REDACTED]})"},
                      Case{"JsonEntrySpaced", R"({"name": "stripe.api-key", "value": "sk live"})",
                           R"({"name": "stripe.api-key", "value": [REDACTED]})"},
                      Case{"JsonEntryEscapedQuote", R"({"name":"DB_PASSWORD","value":"hun\"ter2"})",
                           R"({"name":"DB_PASSWORD","value":[REDACTED]})"},
                      Case{"JsonEntryPlainNameUntouched", R"({"name":"LOG_LEVEL","value":"debug"})",
                           R"({"name":"LOG_LEVEL","value":"debug"})"},
                      Case{"YamlEntry",
                           "- name: DB_PASSWORD\n  value: hunter2 and more\n- name: X\n",
                           "- name: DB_PASSWORD\n  value: [REDACTED]\n- name: X\n"},
                      Case{"YamlEntryQuotedCrLf", "name: \"GITHUB_TOKEN\"\r\n  value: 'abc def'",
                           "name: \"GITHUB_TOKEN\"\r\n  value: [REDACTED]"},
                      Case{"YamlEntryDoubleQuotedValue", "- name: my-secret\n  value: \"a b\"",
                           "- name: my-secret\n  value: [REDACTED]"},
                      Case{"YamlEntryPlainNameUntouched", "- name: LOG_LEVEL\n  value: debug",
                           "- name: LOG_LEVEL\n  value: debug"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(
    KeyValue, RedactTable,
    ::testing::Values(
        Case{"ApiKeyColon", "apiKey: abc123", "apiKey: [REDACTED]"},
        Case{"DbPasswordEquals", "db_password=hunter2 next", "db_password=[REDACTED] next"},
        Case{"UpperDashedQuoted", R"("ACCESS-KEY": "AKIAXYZ")", R"("ACCESS-KEY": [REDACTED])"},
        Case{"JsonMembers", R"({"token":"abc","user":"bob"})",
             R"({"token":[REDACTED],"user":"bob"})"},
        Case{"ValueStopsAtCommaAndBrace", "{password=abc,user=bob}",
             "{password=[REDACTED],user=bob}"},
        Case{"SpacesAndTabsAroundSeparator", "password \t=\t abc", "password \t=\t [REDACTED]"},
        Case{"SecretWordInsideKey", "mytokenvalue=abc", "mytokenvalue=[REDACTED]"},
        Case{"QuoteAfterOtherText", R"(x"secret":"a b")", R"(x"secret":[REDACTED])"},
        Case{"TwoPairs", "password=a token=b", "password=[REDACTED] token=[REDACTED]"},
        Case{"CaseInsensitive", "PassWord: x", "PassWord: [REDACTED]"},
        Case{"DoubleQuotedEscapedQuote", R"(password="a\"b c" tail)", "password=[REDACTED] tail"},
        Case{"SingleQuotedDoubledQuote", "password: 'it''s mine' x", "password: [REDACTED] x"},
        Case{"NonAsciiKeyIsOneRun", "existingпароль_token: x", "existingпароль_token: x"},
        Case{"NonAsciiKeyMasked", "ключ_token: x", "ключ_token: [REDACTED]"},
        Case{"SecretWordWithoutSeparator", "tokens are fine, tokenize",
             "tokens are fine, tokenize"},
        // Keys that refer to a secret rather than hold one.
        Case{"SecretName", "secretName: db-creds", "secretName: db-creds"},
        Case{"TokenFile", "tokenFile: /var/run/token", "tokenFile: /var/run/token"},
        Case{"SecretRef", "secretRef: x", "secretRef: x"},
        Case{"ExistingSecret", "existingSecret: y", "existingSecret: y"},
        Case{"ImagePullSecrets", "imagePullSecrets: z", "imagePullSecrets: z"},
        Case{"EndingsTable",
             "token_path=/p tokenTTL=3 secretNamespace=ns secretType=t secretKind=k "
             "secretStore=s passwordRefs=r secretPeriod=1 tokenSeconds=2",
             "token_path=/p tokenTTL=3 secretNamespace=ns secretType=t secretKind=k "
             "secretStore=s passwordRefs=r secretPeriod=1 tokenSeconds=2"},
        // Values already masked keep their label.
        Case{"AlreadyMaskedJwtLabel", "token=[REDACTED JWT]", "token=[REDACTED JWT]"},
        Case{"JwtValueKeepsLabel", "token=eyJ12345678.abcdefgh.xyz", "token=[REDACTED JWT]"},
        Case{"AlreadyMaskedStays", "password: [REDACTED]", "password: [REDACTED]"},
        Case{"BearerValueOfSecretKey", "token: Bearer abc", "token: [REDACTED] [REDACTED]"}),
    case_name);

INSTANTIATE_TEST_SUITE_P(Unchanged, RedactTable,
                         ::testing::Values(Case{"Empty", "", ""},
                                           Case{"PlainText",
                                                "Velor started version=1.9.0 at 12:34:56",
                                                "Velor started version=1.9.0 at 12:34:56"},
                                           Case{"Unicode", "Grüße 你好 — ok", "Grüße 你好 — ok"},
                                           Case{"InvalidUtf8Replaced", "abc\xff\xfe x \xe2\x82",
                                                "abc\uFFFD\uFFFD x \uFFFD"},
                                           Case{"InvalidUtf8InSecretMasked",
                                                "password=ab\xff"
                                                "cd next",
                                                "password=[REDACTED] next"}),
                         case_name);

TEST(RedactTest, CallsFromManyThreadsAgree) {
    const std::string input = "Authorization: Bearer abc token=xyz " + rsa_key;
    const std::string expected = redact(input);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                mismatches[t] += redact(input) != expected;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(expected, "Authorization: [REDACTED] token=[REDACTED] [REDACTED PRIVATE KEY]");
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Inputs on which a backtracking search retries every position of a long run, or every
// secret word inside it: they finish promptly only while matching stays linear.
TEST(RedactTest, LongRunsStayLinear) {
    const std::string run(1 << 20, 'a');
    const std::string tokens = repeated("token", 100000);
    const std::vector<Case> cases = {
        {"NameRun", run, run},
        {"NameRunThenKey", run + "token=abc", run + "token=[REDACTED]"},
        {"KeyAfterLongKey", run + "token" + run + "=abc", run + "token" + run + "=[REDACTED]"},
        {"SecretWordsNoSeparator", tokens, tokens},
        {"SecretWordsSeparatorNoValue", tokens + ":\n", tokens + ":\n"},
        {"ManyPairs", repeated("password=x ", 50000), repeated("password=[REDACTED] ", 50000)},
        {"JsonEnvNameUnclosed", "{\"name\":\"" + tokens, "{\"name\":\"" + tokens},
        {"YamlEnvNameNoValue", "name: " + tokens, "name: " + tokens},
        {"QuotedValueManyEscapes", "password: \"" + repeated("\\a", 200000) + "\" x",
         "password: [REDACTED] x"},
        {"QuotedValueUnclosed", "password: \"" + run, "password: [REDACTED]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact(c.input), c.expected) << c.name;
}

struct Utf8Case {
    const char* name;
    std::string input;
    std::string expected;
};

class ValidUtf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(ValidUtf8Table, ReplacesEachMaximalInvalidSequence) {
    EXPECT_EQ(to_valid_utf8(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ValidUtf8Table,
    ::testing::Values(Utf8Case{"Ascii", "plain", "plain"},
                      Utf8Case{"ValidMultibyte", "\u00e9\u4f60\U0001F600",
                               "\u00e9\u4f60\U0001F600"},
                      Utf8Case{"LoneContinuation",
                               "a\x80"
                               "b",
                               "a\uFFFD"
                               "b"},
                      Utf8Case{"TruncatedThreeByte", "\xe4\xbd", "\uFFFD"},
                      Utf8Case{"TruncatedThenAscii",
                               "\xf0\x9f\x98"
                               "a",
                               "\uFFFD"
                               "a"},
                      Utf8Case{"Overlong", "\xc0\xaf", "\uFFFD\uFFFD"},
                      Utf8Case{"Surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"AboveMax", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
                      Utf8Case{"InvalidLeadBytes", "\xff\xfe", "\uFFFD\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace velor
