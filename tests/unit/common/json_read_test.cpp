/*
 * Tests read_json, the strict reader. It keeps integer and float forms apart, refuses duplicate
 * keys and trailing text, and limits nesting. Each refusal becomes a reason string giving the line
 * and column, instead of an exception. The file also covers json_type_mismatch, from_json_error,
 * which turns a reason into an internal error, and json_integer, which accepts only integers that
 * fit the target type.
 */
#include "common/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velor::common {
namespace {

using nlohmann::json;

// A number as written in text, the json type it must read as, and how nlohmann dumps it back.
struct NumberCase {
    std::string text;
    json::value_t type;
    std::string dumped;
};

// The reader keeps the written form of every number: integers stay integers (unsigned when not
// negative), fractions and exponents make floats, and only integers past 64 bits turn into floats.
TEST(JsonRead, NumbersKeepTheirWrittenForm) {
    // The boundary pairs are the largest values that still fit and the first that do not: 2^64-1
    // stays unsigned while 2^64 becomes a float, and likewise around -2^63.
    const NumberCase cases[] = {
        {"0", json::value_t::number_unsigned, "0"},
        {"42", json::value_t::number_unsigned, "42"},
        {"-42", json::value_t::number_integer, "-42"},
        {"18446744073709551615", json::value_t::number_unsigned, "18446744073709551615"},
        {"-9223372036854775808", json::value_t::number_integer, "-9223372036854775808"},
        {"1.0", json::value_t::number_float, "1.0"},
        {"1e2", json::value_t::number_float, "100.0"},
        {"-0.5", json::value_t::number_float, "-0.5"},
        {"18446744073709551616", json::value_t::number_float, "1.8446744073709552e+19"},
        {"-9223372036854775809", json::value_t::number_float, "-9.223372036854776e+18"},
    };
    for (const auto& c : cases) {
        // Each number sits inside an object, so it is read as a member value.
        auto value = read_json("{\"n\": " + c.text + "}");
        ASSERT_TRUE(value.ok()) << c.text << ": " << value.reason();
        EXPECT_EQ((*value)["n"].type(), c.type) << c.text;
        EXPECT_EQ((*value)["n"].dump(), c.dumped) << c.text;
    }
}

TEST(JsonRead, ReadsNestedValuesAndEscapes) {
    auto value = read_json(
        R"( {"a": [1, {"b": null}, "x\"y\u00e9\ud83d\ude00"], "c": {}, "d": [], "e": true} )");
    ASSERT_TRUE(value.ok()) << value.reason();
    json expected = {{"a", {1, {{"b", nullptr}}, "x\"y\xC3\xA9\xF0\x9F\x98\x80"}},
                     {"c", json::object()},
                     {"d", json::array()},
                     {"e", true}};
    EXPECT_EQ(*value, expected);
}

struct ErrorCase {
    std::string text;
    std::string reason;
};

// Each refusal names what is wrong and where: line and column (in bytes, from 1) of the token.
TEST(JsonRead, RefusalsNameTheProblemAndItsPosition) {
    const ErrorCase cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 8"},
        {"{\n  \"x\": 1,\n  \"x\": 2\n}", "duplicate field `x` at line 3 column 3"},
        {R"({"o":{"k":1,"k":2}})", "duplicate field `k` at line 1 column 13"},
        {R"({"a\"b":1,"a\"b":2})", "duplicate field `a\"b` at line 1 column 11"},
        {R"({"a\\":1,"a\\":2})", "duplicate field `a\\` at line 1 column 10"},
        {R"({"\u0061":1,"a":2})", "duplicate field `a` at line 1 column 13"},
        {R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {"{\"a\":1}\n\n{}", "trailing characters at line 3 column 1"},
    };
    for (const auto& c : cases) {
        auto value = read_json(c.text);
        ASSERT_FALSE(value.ok()) << c.text;
        EXPECT_EQ(value.reason(), c.reason) << c.text;
    }
}

TEST(JsonRead, SyntaxErrorsCarryTheParserReasonAndPosition) {
    // Parser errors keep nlohmann's reason but drop its exception prefix, and each one gains a
    // position.
    const ErrorCase cases[] = {
        {"", "unexpected end of input"},           {"[1,]", "syntax error while parsing value"},
        {"{\n  \"a\": tru\n}", "invalid literal"}, {"{\"a\" 1}", "expected ':'"},
        {"\"\xFF\"", "ill-formed UTF-8"},          {"// comment\n{}", "invalid literal"},
    };
    for (const auto& c : cases) {
        auto value = read_json(c.text);
        ASSERT_FALSE(value.ok()) << c.text;
        EXPECT_NE(value.reason().find(c.reason), std::string::npos) << value.reason();
        EXPECT_NE(value.reason().find(" at line "), std::string::npos) << value.reason();
        EXPECT_EQ(value.reason().find("[json.exception"), std::string::npos) << value.reason();
    }
    EXPECT_NE(read_json("{\n  \"a\": tru\n}").reason().find("at line 2 column"), std::string::npos);
}

// The parser's "last read" excerpt is part of the input, perhaps of a secret: never repeated.
TEST(JsonRead, SyntaxErrorsQuoteNothingOfTheText) {
    const std::string cases[] = {
        R"({"passwordHash": $argon2id$v=19$m=19456,t=2,p=1$c2VjcmV0})",
        R"({"token": "s3cr3t-value)",
        R"({"a": s3cr3t-value})",
        "{\"key\": \"s3cr3t\tvalue\"}",
    };
    for (const auto& text : cases) {
        auto value = read_json(text);
        ASSERT_FALSE(value.ok()) << text;
        // None of the input may appear in the reason, only the kind of error and its position.
        EXPECT_EQ(value.reason().find("last read"), std::string::npos) << value.reason();
        EXPECT_EQ(value.reason().find("argon2"), std::string::npos) << value.reason();
        EXPECT_EQ(value.reason().find("s3cr3t"), std::string::npos) << value.reason();
        EXPECT_NE(value.reason().find(" at line 1 column "), std::string::npos) << value.reason();
    }
    EXPECT_NE(read_json(R"({"a" 1})").reason().find("expected ':'"), std::string::npos);
    // For a string, the mismatch message names the kind found but never its content.
    EXPECT_EQ(json_type_mismatch(json("s3cr3t"), "a boolean"),
              "invalid type: string, expected a boolean");
}

TEST(JsonRead, SameKeyInDifferentObjectsIsFine) {
    // Duplicates are tracked per object, so the same key in sibling or nested objects is accepted.
    auto value = read_json(R"([{"a":1},{"a":2},{"b":{"a":3},"a":4}])");
    ASSERT_TRUE(value.ok()) << value.reason();
    EXPECT_EQ((*value)[2]["a"], 4);
}

TEST(JsonRead, TrailingTextCanBeAllowed) {
    JsonReadOptions options;
    options.allow_trailing_text = true;
    // With trailing text allowed, reading stops after the first complete value.
    auto value = read_json(R"({"a":1} {"b":2})", options);
    ASSERT_TRUE(value.ok()) << value.reason();
    EXPECT_EQ(*value, json({{"a", 1}}));
    // Trailing white space is never a problem.
    EXPECT_TRUE(read_json("{\"a\":1} \n\t ").ok());
}

TEST(JsonRead, NestingPastTheLimitIsRefused) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // The default limit is 128 levels: 128 nested arrays pass, and 129 fail at the column of the
    // 129th bracket.
    EXPECT_TRUE(read_json(nested(128)).ok());
    auto deep = read_json(nested(129));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.reason(), "recursion limit exceeded at line 1 column 129");
    JsonReadOptions options;
    options.max_depth = 2;
    // With max_depth 2, three nested objects are one level too many, while two pass.
    EXPECT_FALSE(read_json(R"({"a":{"b":{}}})", options).ok());
    EXPECT_TRUE(read_json(R"({"a":{"b":1}})", options).ok());
}

TEST(JsonRead, ReasonBecomesTheCallersError) {
    // or_error maps a failed read to an internal error whose detail is the reason verbatim.
    auto result = read_json(R"({"a":1,"a":2})").or_error(from_json_error);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), ErrorCode::internal);
    EXPECT_EQ(result.error().detail(), "duplicate field `a` at line 1 column 8");
}

TEST(JsonInteger, AcceptsOnlyIntegersThatFit) {
    // Both ends of a narrow type's range are accepted, including the extremes of 64-bit read from
    // text.
    EXPECT_EQ(*json_integer<std::uint16_t>(json(65535)), 65535);
    EXPECT_EQ(*json_integer<std::int8_t>(json(-128)), -128);
    EXPECT_EQ(*json_integer<std::int64_t>(*read_json("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(*json_integer<std::uint64_t>(*read_json("18446744073709551615")), UINT64_MAX);
    EXPECT_EQ(*json_integer<std::int32_t>(*read_json("7")), 7);

    // Refusals tell a wrong value (out of range) from a wrong type. A float is refused even when
    // whole and is shown in its dumped form, e.g. 1e2 as 100.0.
    const std::pair<json, std::string> refusals[] = {
        {*read_json("65536"),
         "invalid value: integer `65536`, expected an integer from 0 to 65535"},
        {*read_json("-1"), "invalid value: integer `-1`, expected an integer from 0 to 65535"},
        {*read_json("1.0"),
         "invalid type: floating point `1.0`, expected an integer from 0 to 65535"},
        {*read_json("1e2"),
         "invalid type: floating point `100.0`, expected an integer from 0 to 65535"},
        {json("5"), "invalid type: string \"5\", expected an integer from 0 to 65535"},
        {json(true), "invalid type: boolean `true`, expected an integer from 0 to 65535"},
        {json(nullptr), "invalid type: null, expected an integer from 0 to 65535"},
    };
    for (const auto& [value, reason] : refusals) {
        auto result = json_integer<std::uint16_t>(value);
        ASSERT_FALSE(result.ok()) << value.dump();
        EXPECT_EQ(result.reason(), reason);
    }
    // One below int8's minimum fails, and so does 2^64, which reads as a float.
    EXPECT_FALSE(json_integer<std::int8_t>(json(-129)).ok());
    EXPECT_FALSE(json_integer<std::uint64_t>(*read_json("18446744073709551616")).ok());
}

} // namespace
} // namespace velor::common
