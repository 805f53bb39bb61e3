/*
 * Tests the YAML reader and writer that turn text into nlohmann::json values and back. parse
 * accepts exactly one document and parse_all returns every document; both give a result with ok(),
 * reason() and the value. ReadOptions selects how duplicate keys are handled and sets the Limits
 * budgets. emit writes block-style text and needs_quotes decides when a string must be quoted. The
 * last test checks that emit followed by parse returns each value unchanged, number kinds
 * included.
 */
#include "common/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/yaml_scalar.hpp"

namespace velor::common::yaml {
namespace {

using nlohmann::json;

// Wraps the scalar as the value of key v so it is read as a mapping value would be. A failed parse
// returns a placeholder string, so the type check that follows fails instead of dereferencing an
// error.
json parse_value(const std::string& scalar_text) {
    auto doc = parse("v: " + scalar_text + "\n");
    EXPECT_TRUE(doc.ok()) << scalar_text << ": " << doc.reason();
    return doc.ok() ? (*doc)["v"] : json("<parse failed>");
}

struct ScalarCase {
    std::string text;
    json expected;
};

// The type is compared first because nlohmann::json equality counts numbers of different kinds as
// equal when their values match, so 42u and 42.0 would pass for each other. NaN never equals
// itself, so an expected NaN only needs some NaN float back.
void expect_same(const json& actual, const json& expected, const std::string& context) {
    EXPECT_EQ(actual.type(), expected.type()) << context << " -> " << actual.dump();
    if (expected.is_number_float() && std::isnan(expected.get<double>()))
        EXPECT_TRUE(actual.is_number_float() && std::isnan(actual.get<double>())) << context;
    else
        EXPECT_EQ(actual, expected) << context << " -> " << actual.dump();
}

TEST(YamlScalars, NullsAndBooleansAsKubernetesReadsThem) {
    // Only the all-lower, capitalized and all-upper spellings are recognized. Mixed forms such as
    // nULL or oN, and near misses like yes!, stay strings. An empty value is null.
    const ScalarCase cases[] = {
        {"", nullptr},    {"~", nullptr},   {"null", nullptr}, {"Null", nullptr}, {"NULL", nullptr},
        {"nULL", "nULL"}, {"true", true},   {"True", true},    {"TRUE", true},    {"tRUE", "tRUE"},
        {"false", false}, {"False", false}, {"FALSE", false},  {"yes", true},     {"Yes", true},
        {"YES", true},    {"no", false},    {"No", false},     {"NO", false},     {"on", true},
        {"On", true},     {"ON", true},     {"off", false},    {"Off", false},    {"OFF", false},
        {"y", true},      {"Y", true},      {"n", false},      {"N", false},      {"yes!", "yes!"},
        {"nope", "nope"}, {"oN", "oN"},
    };
    for (const auto& c : cases)
        expect_same(parse_value(c.text), c.expected, c.text);
}

TEST(YamlScalars, IntegersWithPrefixesSignsAndOverflow) {
    // Non-negative results are unsigned and negative ones signed. A leading 0 means octal, so 017
    // is 15, but 08 has a non-octal digit and becomes the float 8.0. Past the 64-bit ranges only
    // decimal text becomes a float; hex stays text. With a '+' sign, 9223372036854775808 becomes a
    // float, while the same unsigned digits stay an integer.
    const ScalarCase cases[] = {
        {"0", 0u},
        {"42", 42u},
        {"-42", -42},
        {"+42", 42u},
        {"0x1F", 31u},
        {"0X1f", 31u},
        {"-0x1F", -31},
        {"0o17", 15u},
        {"017", 15u},
        {"-017", -15},
        {"0b101", 5u},
        {"1_000", 1000u},
        {"9223372036854775807", 9223372036854775807u},
        {"9223372036854775808", 9223372036854775808u},
        {"18446744073709551615", 18446744073709551615u},
        {"0xFFFFFFFFFFFFFFFF", 18446744073709551615u},
        {"-9223372036854775808", INT64_MIN},
        // Past 64 bits a decimal text becomes a float, anything else stays text.
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775809.0},
        {"+9223372036854775808", 9223372036854775808.0},
        {"0x1FFFFFFFFFFFFFFFFF", "0x1FFFFFFFFFFFFFFFFF"},
        // Not octal after all, but still a decimal float text.
        {"08", 8.0},
        {"0x", "0x"},
        {"12abc", "12abc"},
        {"1-2", "1-2"},
    };
    for (const auto& c : cases)
        expect_same(parse_value(c.text), c.expected, c.text);
}

TEST(YamlScalars, FloatsAndTheirSpecialValues) {
    // A float needs a digit next to the dot, so . and .e5 stay text. 1e400 overflows a double and
    // stays text rather than becoming infinity. Infinity and NaN need their leading dot.
    const ScalarCase cases[] = {
        {"1.5", 1.5},         {"-1.5", -1.5},       {".5", 0.5},        {"+.5", 0.5},
        {"1.", 1.0},          {"1e3", 1000.0},      {"1.5E-3", 0.0015}, {"6.02e+23", 6.02e23},
        {"1_0.5", 10.5},      {".inf", INFINITY},   {".Inf", INFINITY}, {"+.INF", INFINITY},
        {"-.inf", -INFINITY}, {"-.INF", -INFINITY}, {".nan", NAN},      {".NaN", NAN},
        {"1e400", "1e400"},   {"1.2.3", "1.2.3"},   {".", "."},         {".e5", ".e5"},
        {"inf", "inf"},       {"nan", "nan"},       {"._5", "._5"},
    };
    for (const auto& c : cases)
        expect_same(parse_value(c.text), c.expected, c.text);
}

TEST(YamlScalars, QuotedBlockAndTaggedScalars) {
    // Quoting always gives a string. The literal block keeps its final newline, while the folded
    // >- block joins lines with a space and drops it. !!int and !!float convert even quoted
    // scalars. The bare ! and unknown tags give strings, and timestamps stay as written.
    const ScalarCase cases[] = {
        {"'true'", "true"},
        {"\"1\"", "1"},
        {"'~'", "~"},
        {"''", ""},
        {"\"0x1F\"", "0x1F"},
        {"|\n  123\n", "123\n"},
        {">-\n  yes\n  no\n", "yes no"},
        {"!!str 123", "123"},
        {"!!str true", "true"},
        {"!!int \"12\"", 12u},
        {"!!float 1", 1.0},
        {"!!bool yes", true},
        {"!!null ''", nullptr},
        {"! 12", "12"},
        {"!custom 5", "5"},
        {"!!timestamp 2024-01-02", "2024-01-02"},
        // Timestamps are kept as written, not turned into another text.
        {"2024-01-02", "2024-01-02"},
        {"2001-12-14t21:59:43.10-05:00", "2001-12-14t21:59:43.10-05:00"},
    };
    for (const auto& c : cases)
        expect_same(parse_value(c.text), c.expected, c.text);
    // Column 4 is where the value starts after "v: ".
    auto wrong = parse("v: !!int abc\n");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.reason(), "yaml: line 1, column 4: a scalar tagged !!int is not one");
}

TEST(YamlKeys, ScalarKeysBecomeJsonKeys) {
    // Keys are resolved like values, then written as JSON key text: 0x10 becomes 16 and 1e6
    // becomes the float text 1e+06.
    auto doc = parse("1: a\n0x10: b\ntrue: c\n1.5: d\n1e6: e\n'null': f\n\"<<\": g\n-0.0001: h\n"
                     "off: i\n'on': j\n");
    ASSERT_TRUE(doc.ok()) << doc.reason();
    // As in Kubernetes, an unquoted "off" key is the boolean false and so the key "false".
    json expected = {{"1", "a"},    {"16", "b"}, {"true", "c"},    {"1.5", "d"},   {"1e+06", "e"},
                     {"null", "f"}, {"<<", "g"}, {"-0.0001", "h"}, {"false", "i"}, {"on", "j"}};
    EXPECT_EQ(*doc, expected);
}

TEST(YamlKeys, KeysThatCannotBeJsonKeysAreRefused) {
    // An alias key is judged by the node it points to, so an alias to a mapping is refused like
    // the mapping itself.
    const std::pair<std::string, std::string> cases[] = {
        {"~: a\n", "yaml: line 1, column 1: a null cannot be a mapping key"},
        {"null: a\n", "a null cannot be a mapping key"},
        {"? [a]\n: b\n", "yaml: line 1, column 3: a mapping key must be a scalar, not a sequence"},
        {"? {a: 1}\n: b\n", "a mapping key must be a scalar, not a mapping"},
        {"x: &m {a: 1}\n*m : b\n", "a mapping cannot be a mapping key"},
    };
    for (const auto& [text, reason] : cases) {
        auto doc = parse(text);
        ASSERT_FALSE(doc.ok()) << text;
        EXPECT_NE(doc.reason().find(reason), std::string::npos) << doc.reason();
    }
}

TEST(YamlKeys, DuplicatesLetTheLastWinOrAreRefused) {
    // c appears twice inside b; by default the later 3 replaces 2.
    std::string text = "a: 1\nb:\n  c: 2\n  c: 3\n";
    auto lenient = parse(text);
    ASSERT_TRUE(lenient.ok()) << lenient.reason();
    EXPECT_EQ((*lenient)["b"]["c"], 3);

    ReadOptions strict;
    strict.duplicate_keys = DuplicateKeys::refuse;
    auto refused = parse(text, strict);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.reason(), "yaml: line 4, column 3: mapping key \"c\" is defined twice");
    // Keys brought in by a merge are not duplicates.
    EXPECT_TRUE(parse("base: &b {a: 1}\nx:\n  <<: *b\n  a: 2\n", strict).ok());
}

TEST(YamlAnchors, AliasesCopyTheAnchoredValue) {
    auto doc = parse("list: &l [1, {a: b}]\nscalar: &s hello\ncopy: *l\nagain: *s\n");
    ASSERT_TRUE(doc.ok()) << doc.reason();
    EXPECT_EQ((*doc)["copy"], (*doc)["list"]);
    EXPECT_EQ((*doc)["again"], "hello");

    auto unknown = parse("a: *missing\n");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.reason(), "yaml: line 1, column 4: unknown anchor 'missing' referenced");
    // An anchor cannot refer to itself: it is not defined until its node ends.
    EXPECT_FALSE(parse("a: &x [*x]\n").ok());
    // Anchors belong to their document.
    EXPECT_FALSE(parse_all("a: &x 1\n---\nb: *x\n").ok());
}

TEST(YamlAnchors, MergeKeysFollowTheirPrecedence) {
    auto doc = parse("base: &base {a: 1, b: 1}\n"
                     "other: &other {b: 2, c: 2}\n"
                     "single:\n  <<: *base\n  b: 9\n"
                     "explicit_first:\n  b: 9\n  <<: *base\n"
                     "list:\n  <<: [*other, *base]\n"
                     "inline:\n  <<: {z: 0}\n  w: 1\n"
                     "quoted:\n  '<<': *base\n");
    ASSERT_TRUE(doc.ok()) << doc.reason();
    // Keys written in the mapping beat merged ones wherever the << line stands, so b stays 9 in
    // both orders.
    EXPECT_EQ((*doc)["single"], json({{"a", 1}, {"b", 9}}));
    EXPECT_EQ((*doc)["explicit_first"], json({{"a", 1}, {"b", 9}}));
    // Earlier mappings in the list win.
    EXPECT_EQ((*doc)["list"], json({{"a", 1}, {"b", 2}, {"c", 2}}));
    EXPECT_EQ((*doc)["inline"], json({{"w", 1}, {"z", 0}}));
    // A quoted "<<" is an ordinary key.
    EXPECT_EQ((*doc)["quoted"], json({{"<<", {{"a", 1}, {"b", 1}}}}));

    // These merge a scalar, an alias to a scalar and a sequence holding a scalar, and all fail
    // with one reason.
    for (std::string bad :
         {"a:\n  <<: 1\n", "s: &s x\na:\n  <<: *s\n", "a:\n  <<: [{b: 1}, 2]\n"}) {
        auto refused = parse(bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_NE(refused.reason().find("a merge key needs a mapping or a sequence of mappings"),
                  std::string::npos)
            << refused.reason();
    }
}

TEST(YamlDocuments, OneOrManyDocuments) {
    // The --- followed by ... makes a third, empty document, read as null.
    auto many = parse_all("a: 1\n---\nb: 2\n---\n...\n");
    ASSERT_TRUE(many.ok()) << many.reason();
    ASSERT_EQ(many->size(), 3u);
    EXPECT_EQ((*many)[0], json({{"a", 1}}));
    EXPECT_EQ((*many)[1], json({{"b", 2}}));
    EXPECT_TRUE((*many)[2].is_null());

    // With no document, parse_all returns an empty list but parse returns null. A leading byte
    // order mark is skipped.
    auto none = parse_all("# only a comment\n");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(parse("").value().is_null());
    EXPECT_TRUE(parse("# nothing\n").value().is_null());
    EXPECT_EQ(*parse("\xEF\xBB\xBFkey: v\n"), json({{"key", "v"}}));

    auto two = parse("a: 1\n---\nb: 2\n");
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.reason(), "yaml: line 2, column 1: expected one document, found a second one");
}

TEST(YamlErrors, SyntaxErrorsNameLineAndColumn) {
    // Lines and columns count from 1. A tab cannot start indentation. A bad UTF-8 byte is reported
    // by its offset instead.
    const std::pair<std::string, std::string> cases[] = {
        {"a: b: c\n", "yaml: line 1, column 5: mapping values are not allowed in this context"},
        {"a: [1, 2\nb: c\n", "yaml: line 2, column 2: did not find expected ',' or ']' "
                             "(while parsing a flow sequence at line 1, column 4)"},
        {"a:\n\t- b\n", "yaml: line 2, column 1: found character that cannot start any token"},
        {"\xFF: x\n", "yaml: byte 0: invalid leading UTF-8 octet (0xff)"},
    };
    for (const auto& [text, reason] : cases) {
        auto doc = parse(text);
        ASSERT_FALSE(doc.ok()) << text;
        EXPECT_NE(doc.reason().find(reason), std::string::npos) << doc.reason();
    }
}

// Builds ten anchored levels, a to j. Each level is a sequence of nine aliases to the level
// before, and a holds nine scalars, so j alone would expand to 9^10, about 3.5 billion scalars,
// from a few hundred bytes.
std::string billion_laughs() {
    std::string text = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (char level = 'b'; level <= 'j'; ++level) {
        char previous = static_cast<char>(level - 1);
        text += std::string(1, level) + ": &" + level + " [";
        for (int i = 0; i < 9; ++i)
            text += std::string(i ? ", " : "") + "*" + previous;
        text += "]\n";
    }
    return text;
}

struct LimitCase {
    std::string name;
    Limits limits;
    std::string text;
    std::string reason;
};

TEST(YamlLimits, EachBudgetIsAClearError) {
    // Starts from default Limits and applies one change.
    auto with = [](auto change) {
        Limits limits;
        change(limits);
        return limits;
    };
    // Each case hits one budget. 300 '[' pass depth 256 at the 257th. The text is 18 bytes against
    // 10. [1, 2, 3] builds 4 values, the sequence and its items. 12345 and 6789 alone hold 9
    // scalar bytes. Copying the five-value sequence through *a adds five more values, passing 10
    // where the values written out stay under it.
    const LimitCase cases[] = {
        {"aliases", Limits{}, billion_laughs(), "aliases expand to more than 200000 values"},
        {"depth", Limits{}, std::string(300, '[') + std::string(300, ']'),
         "yaml: line 1, column 257: the text nests deeper than 256 levels"},
        {"input", with([](Limits& l) { l.max_input_bytes = 10; }), "key: value longer\n",
         "yaml: the text is larger than 10 bytes"},
        {"events", with([](Limits& l) { l.max_events = 5; }), "[1, 2, 3, 4, 5]\n",
         "the text has more than 5 parse events"},
        {"nodes", with([](Limits& l) { l.max_nodes = 3; }), "[1, 2, 3]\n",
         "the text builds more than 3 values"},
        {"scalar bytes", with([](Limits& l) { l.max_scalar_bytes = 8; }), "a: 12345\nb: 6789\n",
         "the text's scalars hold more than 8 bytes"},
        {"alias copies count as values", with([](Limits& l) { l.max_nodes = 10; }),
         "a: &a [1, 2, 3, 4]\nb: *a\n", "the text builds more than 10 values"},
    };
    for (const auto& c : cases) {
        ReadOptions options;
        options.limits = c.limits;
        auto doc = parse(c.text, options);
        ASSERT_FALSE(doc.ok()) << c.name;
        EXPECT_NE(doc.reason().find(c.reason), std::string::npos) << c.name << ": " << doc.reason();
    }
    // Within the budgets the same shapes read fine.
    EXPECT_TRUE(parse(std::string(256, '[') + std::string(256, ']')).ok());
    // The 256-level text above passes, so the depth limit is inclusive. The three alias levels
    // here expand c to 9*9*9 = 729 scalars, and c[8][8][8] is the last of them.
    ReadOptions roomy;
    roomy.limits.max_alias_nodes = 2'000'000;
    roomy.limits.max_nodes = 2'000'000;
    std::string five_levels = "a: &a [x, x, x, x, x, x, x, x, x]\n"
                              "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                              "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\n";
    auto expanded = parse(five_levels, roomy);
    ASSERT_TRUE(expanded.ok()) << expanded.reason();
    EXPECT_EQ((*expanded)["c"][8][8][8], "x");
}

TEST(YamlEmit, BlockLayoutLikeKubectl) {
    // Keys come out sorted because nlohmann::json keeps object keys sorted. Sequence items sit at
    // their parent key's indentation, empty containers are written inline, and a string with line
    // breaks becomes a literal | block.
    json value = {{"apiVersion", "v1"},
                  {"items", {{{"name", "a"}, {"ports", {80, 443}}}, "plain"}},
                  {"empty", json::object()},
                  {"none", json::array()},
                  {"nested", {{"deep", {{"x", nullptr}}}}},
                  {"text", "line one\nline two\n"}};
    auto text = emit(value);
    ASSERT_TRUE(text.ok()) << text.reason();
    EXPECT_EQ(*text, "apiVersion: v1\n"
                     "empty: {}\n"
                     "items:\n"
                     "- name: a\n"
                     "  ports:\n"
                     "  - 80\n"
                     "  - 443\n"
                     "- plain\n"
                     "nested:\n"
                     "  deep:\n"
                     "    x: null\n"
                     "none: []\n"
                     "text: |\n"
                     "  line one\n"
                     "  line two\n");
}

TEST(YamlEmit, OrderedValuesKeepTheirOrder) {
    // ordered_json keeps insertion order, and emit writes keys in that order.
    nlohmann::ordered_json value;
    value["clusters"] = nlohmann::ordered_json::array();
    value["users"] = nlohmann::ordered_json::array();
    value["current-context"] = "dev";
    value["kind"] = "Config";
    value["apiVersion"] = "v1";
    auto text = emit(value);
    ASSERT_TRUE(text.ok()) << text.reason();
    EXPECT_EQ(*text,
              "clusters: []\nusers: []\ncurrent-context: dev\nkind: Config\napiVersion: v1\n");
}

TEST(YamlEmit, StringsThatReadAsOtherTypesAreQuoted) {
    // Each of these, including look-alikes such as 1.2.3 that the reader keeps as text, must be
    // quoted exactly as its JSON string text.
    for (std::string s :
         {"true",  "yes",  "No",   "on",  "y",          "n",        "null",  "~",
          "",      "1",    "-1",   "1.5", "1e3",        "0x1F",     "0o17",  "08",
          "1_000", ".inf", ".nan", "<<",  "2024-01-02", "12:30:00", "1.2.3", "+1"}) {
        EXPECT_TRUE(needs_quotes(s)) << s;
        auto text = emit(json({{"v", s}}));
        ASSERT_TRUE(text.ok()) << s;
        EXPECT_EQ(*text, "v: " + json(s).dump() + "\n") << s;
    }
    // Text that only starts like a number or keyword, or has a colon without a following space,
    // stays plain.
    for (std::string s : {"hello", "v1.2.3", "10Gi", "yes please", "nginx:1.25", "0xZZ"})
        EXPECT_FALSE(needs_quotes(s)) << s;
    EXPECT_EQ(*emit(json({{"v", "10Gi"}})), "v: 10Gi\n");
}

TEST(YamlEmit, FailsOnlyOnBadStringsAndAbsurdDepth) {
    auto bad = emit(json({{"v", "\xFF"}}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.reason(), "yaml: a string is not valid UTF-8");
    json deep = json::array();
    // 1100 nested arrays pass the writer's depth of 1000.
    for (int i = 0; i < 1100; ++i)
        deep = json::array({deep});
    auto nested = emit(deep);
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.reason(), "yaml: the value nests deeper than 1000 levels");
}

// Whatever the writer produces must read back as the same value, of the same types.
TEST(YamlRoundTrip, JsonToYamlToJsonIsIdentity) {
    // Strings that look like other scalars, YAML indicators or document markers, with line breaks,
    // edge spaces, control bytes or great length. Each must survive the writer's choice of quoting
    // or block style.
    json strings = json::array();
    for (const std::string& s :
         std::vector<std::string>{"true",
                                  "yes",
                                  "no",
                                  "on",
                                  "off",
                                  "y",
                                  "n",
                                  "Y",
                                  "null",
                                  "Null",
                                  "~",
                                  "",
                                  "1",
                                  "-1",
                                  "1.5",
                                  "1e3",
                                  "0x1F",
                                  "0o17",
                                  "017",
                                  "08",
                                  "1_000",
                                  ".inf",
                                  "-.inf",
                                  ".nan",
                                  "<<",
                                  " lead",
                                  "trail ",
                                  " ",
                                  "a: b",
                                  "a #b",
                                  "#x",
                                  "-x",
                                  "- x",
                                  "-",
                                  "? x",
                                  "?",
                                  ": x",
                                  ":",
                                  "[x]",
                                  "{x}",
                                  "*x",
                                  "&x",
                                  "!x",
                                  "|x",
                                  ">x",
                                  "'x",
                                  "\"x",
                                  "%x",
                                  "@x",
                                  "`x",
                                  "x,y",
                                  "a'b\"c",
                                  "multi\nline",
                                  "trailing newline\n",
                                  "two\n\n",
                                  "\n",
                                  "\n\nlead breaks",
                                  "  indented\nmore",
                                  "line \nwith trailing space",
                                  "tab\there",
                                  "\ttab first",
                                  "\xC3\xBCn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9",
                                  "\xE6\x97\xA5\xE6\x9C\xAC",
                                  "emoji \xF0\x9F\x8E\x89",
                                  std::string("nul\0byte", 8),
                                  "\x01\x1f control",
                                  "\\backslash",
                                  "2024-01-02",
                                  "2001-12-14t21:59:43.10-05:00",
                                  "12:30",
                                  "1.2.3",
                                  "a\xE2\x80\xA8"
                                  "b",
                                  "x\r\ny",
                                  "x\ry",
                                  "a\n\tb",
                                  "\xE2\x80\xA9"
                                  "para",
                                  "end\r\n",
                                  "\xC2\x85nel",
                                  "\xEF\xBB\xBF"
                                  "bom",
                                  "---",
                                  "...",
                                  "--- x",
                                  "=",
                                  std::string(300, 'w'),
                                  "long words " + std::string(200, 'x') + " end"})
        strings.push_back(s);

    json values = {{"strings", strings},
                   {"ints", {0, 1, -1, INT64_MIN, INT64_MAX, UINT64_MAX}},
                   {"floats", {0.0, -0.0, 0.1, 1.0, -2.5, 1e20, 1e-7, 1e300, INFINITY, -INFINITY}},
                   {"other", {true, false, nullptr, json::object(), json::array()}},
                   {"keys",
                    {{"true", 1},
                     {"<<", 2},
                     {"1", 3},
                     {"", 4},
                     {"a: b", 5},
                     {"multi\nline key", 6},
                     {std::string(200, 'k'), 7}}},
                   {"nested", {{{"a", json::array({json::array(), json::object()})}}}}};
    // Every string also as a key, and the whole value as the root of a sequence.
    json as_keys = json::object();
    for (const auto& s : strings)
        as_keys[s.get<std::string>()] = s;
    // Equal dump() output proves the same number kinds, which == alone would not, as 1 equals 1.0.
    for (const json& value : {values, as_keys, json::array({values}), json("scalar root"),
                              json(nullptr), json(42), json("multi\nline root\n")}) {
        auto text = emit(value);
        ASSERT_TRUE(text.ok()) << text.reason();
        auto back = parse(*text);
        ASSERT_TRUE(back.ok()) << back.reason() << "\n" << *text;
        EXPECT_EQ(*back, value) << *text;
        EXPECT_EQ(back->dump(), value.dump()) << *text; // same number kinds
    }

    // NaN is checked on its own because it never compares equal; it is written as .nan and must
    // read back as a NaN float.
    auto nan_text = emit(json::array({NAN}));
    ASSERT_TRUE(nan_text.ok());
    EXPECT_EQ(*nan_text, "- .nan\n");
    auto nan_back = parse(*nan_text);
    ASSERT_TRUE(nan_back.ok());
    EXPECT_TRUE(std::isnan((*nan_back)[0].get<double>()));
}

} // namespace
} // namespace velor::common::yaml
