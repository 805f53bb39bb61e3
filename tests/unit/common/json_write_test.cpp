/*
 * Tests write_pretty and write_compact on plain nlohmann::json and on OrderedJson built with
 * OrderedObject, comparing exact output bytes. Pretty output uses two-space indentation, keeps
 * empty containers on one line and ends without a newline. OrderedJson keeps insertion order while
 * plain json follows key order; strings escape only what JSON requires, and numbers keep their
 * integer or float kind.
 */
#include "common/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace velor::common {
namespace {

using nlohmann::json;

TEST(JsonWrite, PrettyLayoutOfTheFiles) {
    // OrderedObject::add keeps insertion order; an empty optional is written as null and a filled
    // one as its value.
    OrderedJson record =
        OrderedObject()
            .add("name", "prod")
            .add("list", OrderedJson::array({1, OrderedJson::object(), OrderedJson::array()}))
            .add("empty", OrderedJson::object())
            .add("nested", OrderedObject().add("inner", OrderedJson::array()).value())
            .add("none", std::optional<int>())
            .add("some", std::optional<int>(3))
            .value();
    // Empty containers stay as {} and [] even when nested, and the text ends at the closing brace.
    EXPECT_EQ(write_pretty(record), "{\n"
                                    "  \"name\": \"prod\",\n"
                                    "  \"list\": [\n"
                                    "    1,\n"
                                    "    {},\n"
                                    "    []\n"
                                    "  ],\n"
                                    "  \"empty\": {},\n"
                                    "  \"nested\": {\n"
                                    "    \"inner\": []\n"
                                    "  },\n"
                                    "  \"none\": null,\n"
                                    "  \"some\": 3\n"
                                    "}");
    EXPECT_EQ(
        write_compact(record),
        R"({"name":"prod","list":[1,{},[]],"empty":{},"nested":{"inner":[]},"none":null,"some":3})");
}

TEST(JsonWrite, EmptyDocumentsAndSortedValues) {
    EXPECT_EQ(write_pretty(json::object()), "{}");
    EXPECT_EQ(write_pretty(json::array()), "[]");
    EXPECT_EQ(write_pretty(OrderedJson::object()), "{}");
    // A plain json value writes its members in key order, whatever order they were added in.
    json sorted;
    sorted["b"] = 1;
    sorted["a"] = json::array();
    EXPECT_EQ(write_pretty(sorted), "{\n  \"a\": [],\n  \"b\": 1\n}");
    EXPECT_EQ(write_compact(sorted), R"({"a":[],"b":1})");
}

TEST(JsonWrite, StringEscapesAndNonAscii) {
    const std::pair<std::string, std::string> cases[] = {
        {"quote \" backslash \\", R"("quote \" backslash \\")"},
        {"line\nfeed\ttab\rreturn\b\f", R"("line\nfeed\ttab\rreturn\b\f")"},
        {std::string("nul\0unit\x1f", 9), R"("nul\u0000unit\u001f")"},
        {"slash / del \x7f", "\"slash / del \x7f\""},
        {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\x89", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\x89\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
    };
    // Only the quote, the backslash and control bytes below 0x20 are escaped. DEL and valid
    // multibyte UTF-8 pass through as is, while an invalid byte is replaced by a fixed three-byte
    // sequence. Both writers and both value types must agree.
    for (const auto& [text, written] : cases) {
        EXPECT_EQ(write_compact(json(text)), written);
        EXPECT_EQ(write_pretty(OrderedJson(text)), written);
    }
}

TEST(JsonWrite, NumbersKeepTheirKind) {
    // A whole float keeps its .0 and a large one uses exponent form, while NaN and infinity, which
    // JSON cannot hold, become null.
    EXPECT_EQ(write_compact(json::array({1, -1, 1.0, 0.5, 1e20, std::nan(""), INFINITY})),
              "[1,-1,1.0,0.5,1e+20,null,null]");
    // The largest unsigned 64-bit value is written in full, not as a float.
    EXPECT_EQ(write_compact(json(18446744073709551615u)), "18446744073709551615");
}

} // namespace
} // namespace velor::common
