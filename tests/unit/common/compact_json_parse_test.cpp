// Outside JSON text read straight into a compact document: the same text as nlohmann's
// parse + dump, the same acceptance, members dropped on the way, and views that read exactly
// like those of the document built from nlohmann's tree.
#include "common/compact_json.hpp"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velor::common {
namespace {

using nlohmann::json;
using Paths = std::vector<std::vector<std::string>>;
using Defaults = std::vector<std::pair<std::string, std::string>>;

// Both documents read the same through every view (so the parser's nodes, skip links and
// unescaped strings are those the indexer builds for the same text).
void expect_same_views(JsonView a, JsonView b) {
    ASSERT_EQ(bool(a), bool(b));
    ASSERT_EQ(a.json_text(), b.json_text());
    EXPECT_EQ(a.is_integer(), b.is_integer());
    EXPECT_EQ(a.is_number(), b.is_number());
    EXPECT_EQ(a.string(), b.string());
    ASSERT_EQ(a.is_array(), b.is_array());
    ASSERT_EQ(a.is_object(), b.is_object());
    ASSERT_EQ(a.size(), b.size());
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            expect_same_views(a.at(i), b.at(i));
    } else if (a.is_object()) {
        auto other = b.members().begin();
        for (auto [key, value] : a.members()) {
            auto [other_key, other_value] = *other++;
            EXPECT_EQ(key, other_key);
            expect_same_views(value, other_value);
            expect_same_views(a.find(key), value);
        }
    }
}

// nlohmann's answer for a text: its dump, with the members on `drops` erased, or none when it
// refuses the text.
std::optional<std::string> nlohmann_text(const std::string& text, const Paths& drops = {},
                                         const Defaults& defaults = {}) {
    json tree = json::parse(text, nullptr, false);
    if (tree.is_discarded())
        return std::nullopt;
    for (const auto& [key, value] : defaults)
        if (tree.is_object() && !tree.contains(key))
            tree[key] = value;
    for (const auto& path : drops) {
        if (path.empty())
            continue;
        json* at = &tree;
        for (std::size_t i = 0; i + 1 < path.size() && at; ++i)
            at = at->is_object() && at->contains(path[i]) ? &(*at)[path[i]] : nullptr;
        if (at && at->is_object())
            at->erase(path.back());
    }
    return tree.dump();
}

// Parses `text` and checks it against nlohmann: same acceptance, same text, same views.
void expect_like_nlohmann(const std::string& text, const CompactParseOptions& options = {}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const auto expected = nlohmann_text(text, options.drop_members, options.root_defaults);
    const auto doc = CompactJson::parse(text, options);
    ASSERT_EQ(doc.ok(), expected.has_value()) << (doc.ok() ? std::string() : doc.reason());
    if (!expected)
        return;
    ASSERT_EQ(doc->text(), *expected);
    const CompactJson from_tree(json::parse(*expected));
    expect_same_views(doc->root(), from_tree.root());
}

TEST(CompactJsonParse, WritesWhatNlohmannDumpWrites) {
    const std::vector<std::string> accepted = {
        // scalars and white space
        "null", "true", "false", " \t\r\n 1 \n", "\"\"", "[]", "{}", "\xEF\xBB\xBF{\"bom\":1}",
        // escapes, decoded and written again as dump() writes them
        R"(["\"\\\/\b\f\n\r\t"])",
        R"("\u0000\u0001\u001f\u001F\u0020\u007f\u0080")",
        R"("\u00e9\u00C9\u20ac\uFFFF\u0022\u005c\u002F")",
        R"("\ud83d\ude00 \uD834\uDD1E \udbff\udfff")",
        "\"raw é € 😀 \x7f \xF4\x8F\xBF\xBF\"",
        R"({"\u0061":1,"a\n":2,"\ud83d\ude00":3,"\u00e9":4,"e":5})",
        // members sorted by their bytes, nested objects too; of a repeated key the last
        R"({"b":1,"a":2,"B":3,"":4,"é":5,"ab":6,"a b":7})",
        R"({"z":{"y":{"x":[{"b":1,"a":{"d":[],"c":{}}}]}},"y":[[],{}],"a":null})",
        R"({"k":1,"k":2})",
        R"({"k":{"x":1,"y":[2]},"j":0,"k":[3],"a":"s"})",
        R"({"k":"first\n","k":"last\t","a\"":"q\\"})",
        R"({"d":1,"c":2,"d":{"y":"\n","x":"\u0001"},"c":"\"","b":3})",
        R"([{},[],[[]],{"a":{}},[{}],{"a":[{}]}])",
        // numbers as nlohmann prints them
        "[0,-0,1,-1,123456789,-123456789,9223372036854775807,-9223372036854775808]",
        "[18446744073709551615,18446744073709551616,-9223372036854775809]",
        "[123456789012345678901234567890,-123456789012345678901234567890]",
        "[0.0,-0.0,1.5,-1.5,1e2,1E2,1e+2,1e-2,1.25e300,-1.25E-300,1e15,1e16,0.1,100.0]",
        "[5e-324,4e-320,1e-400,-1e-400,2.2250738585072011e-308,1.7976931348623157e308]",
        "[3.141592653589793238462643383279,1.0e0,10e-1,0e0,-0e-0,0.000001,1e-7]",
        // a wide object out of order and a long plain string
        R"({"metadata":{"name":"web-1","namespace":"prod","uid":"1b2c","labels":{"z":"1","a":"2"}},)"
        R"("kind":"Pod","apiVersion":"v1","spec":{"containers":[{"name":"a","image":"nginx"}]}})",
        "[\"" + std::string(1000, 'x') + "\\n" + std::string(1000, 'y') + "\"]",
        // nlohmann's reader ends at a NUL byte after the value
        std::string("[1]\0x", 5), std::string("1 \0 {", 5),
    };
    for (const auto& text : accepted) {
        ASSERT_TRUE(json::accept(text)) << text;
        expect_like_nlohmann(text);
    }
}

TEST(CompactJsonParse, RefusesWhatNlohmannRefuses) {
    const std::vector<std::string> refused = {
        // structure
        "", " ", "\xEF\xBB\xBF", "\xEF\xBB[1]", "{", "}", "[1,]", "[,1]", "[1 2]", "{\"a\"}",
        "{\"a\":}", "{\"a\":1,}", "{,}", "{1:2}", "{\"a\":1 \"b\":2}", "{\"a\" 1}", "[1]]",
        "{} {}", "[1] x", "{\"a\":1}}", "[\"a\":1]", "{'a':1}", "[1,2", "{\"a\":[}",
        // literals
        "tru", "nul", "True", "NULL", "falsey", "nan", "NaN", "Infinity", "-Infinity",
        // numbers
        "01", "-01", "00", "-", "+1", ".5", "1.", "1.e1", "1e", "1e+", "1E-", "0x10", "1_0",
        "- 1", "1e400", "-1e400", "[" + std::string(400, '9') + "]",
        // strings: control characters, escapes, surrogates
        "\"open", "\"a\x01\"", "\"tab\there\"", "\"line\nbreak\"", "\"\\x41\"", "\"\\'\"",
        "\"\\u12\"", "\"\\u12G4\"", "\"\\U0041\"", "\"\\", "\"\\ud800\"", "\"\\udc00\"",
        "\"\\ud800\\u0041\"", "\"\\ud800x\"", "\"\\ud800\\ud800\"", "\"\\udfff\\ud800\"",
        // invalid UTF-8: stray continuation, overlong forms, surrogates, past U+10FFFF, cut
        "\"\x80\"", "\"\xBF\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"",
        "\"\xE0\x9F\xBF\"", "\"\xED\xA0\x80\"", "\"\xED\xBF\xBF\"", "\"\xF0\x80\x80\x80\"",
        "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"",
        "\"\xE2\x82\"", "\"\xE2\x82", "\"\xF0\x9F\x98\"", "\"\xC3\"", "{\"\xC3\":1}",
        std::string("\"a\0b\"", 5), std::string("\0", 1), std::string("[1,\0]", 5),
    };
    for (const auto& text : refused) {
        ASSERT_FALSE(json::accept(text)) << ::testing::PrintToString(text);
        expect_like_nlohmann(text);
    }
}

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(CompactJsonParse, NestingBeyondTheLimitIsRefusedWithoutRecursion) {
    // By default, the bound of every reader of outside JSON.
    EXPECT_TRUE(CompactJson::parse(nested_arrays(common::json_max_depth)));
    EXPECT_FALSE(CompactJson::parse(nested_arrays(common::json_max_depth + 1)));
    CompactParseOptions shallow;
    shallow.max_depth = 3;
    shallow.drop_members = {{"a"}};
    EXPECT_TRUE(CompactJson::parse(R"({"b":[[1]]})", shallow));
    EXPECT_FALSE(CompactJson::parse(R"({"b":[[[1]]]})", shallow));
    // A dropped member's value is checked as deep as any other.
    EXPECT_TRUE(CompactJson::parse(R"({"a":[[1]]})", shallow));
    EXPECT_FALSE(CompactJson::parse(R"({"a":[[[1]]]})", shallow));
    // Far deeper than a C++ stack would take, were it recursion.
    CompactParseOptions deep;
    deep.max_depth = 1'000'000;
    auto doc = CompactJson::parse(nested_arrays(200'000), deep);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->text(), nested_arrays(200'000));
    EXPECT_FALSE(CompactJson::parse(nested_arrays(200'000)));
}

TEST(CompactJsonParse, ReasonsNameTheFaultAndItsPlaceNotTheText) {
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {R"({"password":"hunter2)" "\x01" R"("})", "a string holds a control character at byte 20"},
        {R"({"password":"hunter2"} hunter3)", "text follows the JSON value at byte 23"},
        {R"({"token":"hunter2\q"})", "a string holds an invalid escape at byte 17"},
        {R"({"token":"hunter2")", "the text ends inside an array or object at byte 18"},
        {R"({"token":[1e999]})", "a number is too large at byte 10"},
        {nested_arrays(600), "arrays and objects nest too deep at byte 128"},
    };
    for (const auto& c : cases) {
        auto doc = CompactJson::parse(c.text);
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(doc.reason(), c.reason);
    }
}

TEST(CompactJsonParse, DroppedMembersAreLeftOutWhereverThePathLeads) {
    const Paths kube = {{"metadata", "managedFields"},
                        {"metadata", "annotations", "kubectl.kubernetes.io/last-applied-configuration"}};
    const struct {
        std::string text;
        Paths drops;
    } cases[] = {
        // the dropped member first, last, only, in the middle, at the root
        {R"({"metadata":{"managedFields":[{"manager":"k"}],"name":"a","uid":"u"}})", kube},
        {R"({"metadata":{"name":"a","uid":"u","managedFields":[{"manager":"k"}]}})", kube},
        {R"({"metadata":{"managedFields":[{"manager":"k"}]},"kind":"Pod"})", kube},
        {R"({"metadata":{"uid":"u","managedFields":{"a":[1,{"b":"\n"}]},"name":"a"}})", kube},
        {R"({"status":{},"spec":1,"kind":"Pod"})", {{"spec"}, {"kind"}, {"status"}}},
        // three levels down, among annotations out of order
        {R"({"metadata":{"annotations":{"z":"1","kubectl.kubernetes.io/last-applied-configuration":)"
         R"("{\"apiVersion\":\"v1\"}\n","a":"2"},"name":"x"}})",
         kube},
        {R"({"metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}"}}})",
         kube},
        // the same names elsewhere stay: deeper, in arrays, under other parents, partial paths
        {R"({"spec":{"metadata":{"managedFields":1}},"items":[{"metadata":{"managedFields":2}}]})",
         kube},
        {R"({"metadata":[{"managedFields":1}],"managedFields":2})", kube},
        {R"({"metadata":{"annotations":"text","managedFields2":1}})", kube},
        {R"([{"metadata":{"managedFields":1}}])", kube},
        {R"({"metadata":"scalar"})", kube},
        // repeated keys: every copy of a dropped member goes; a repeated parent is the last one
        {R"({"metadata":{"managedFields":1,"name":"a","managedFields":2}})", kube},
        {R"({"metadata":{"managedFields":1,"name":"a"},"metadata":{"name":"b","managedFields":3}})",
         kube},
        {R"({"metadata":{"name":"b","managedFields":3},"metadata":5})", kube},
        // a key spelled with escapes is its value
        {R"({"metadata":{"managed\u0046ields":1,"name":"a"}})", kube},
        // a dropped member is still checked
        {R"({"metadata":{"managedFields":[1,],"name":"a"}})", kube},
        {R"({"metadata":{"managedFields":"\ud800","name":"a"}})", kube},
        {R"({"metadata":{"managedFields":1e999}})", kube},
        {R"({"metadata":{"managedFields":)", kube},
        // no paths, an empty path
        {R"({"metadata":{"managedFields":1}})", {}},
        {R"({"metadata":{"managedFields":1}})", {{}}},
    };
    for (const auto& c : cases) {
        CompactParseOptions options;
        options.drop_members = c.drops;
        expect_like_nlohmann(c.text, options);
    }
}

TEST(CompactJsonParse, ARootObjectGetsTheDefaultMembersItLacks) {
    const Defaults type = {{"apiVersion", "apps/v1"}, {"kind", "Deployment"}};
    const struct {
        std::string text;
        Paths drops;
    } cases[] = {
        {R"({"metadata":{"name":"a"},"spec":{}})", {}},
        {R"({})", {}},
        {R"({"kind":"Other","metadata":{}})", {}},
        {R"({"apiVersion":null})", {}},
        {R"({"ki\u006ed":"Spelled","Z":1,"_":2,"b":3})", {}}, // an escaped key is its value
        {R"({"metadata":{"kind":"inner"}})", {}},              // only the root gets them
        {R"([{"kind":"x"},{}])", {}},
        {R"("text")", {}},
        {R"({"kind":1,"kind":2})", {}},
        {R"({"apiVersion":"v1","kind":"Pod","metadata":{"managedFields":[1]}})",
         {{"metadata", "managedFields"}}},
        {R"({"kind":"Pod",})", {}}, // refused as before
    };
    for (const auto& c : cases) {
        CompactParseOptions options;
        options.drop_members = c.drops;
        options.root_defaults = type;
        expect_like_nlohmann(c.text, options);
    }
    CompactParseOptions quoted;
    quoted.root_defaults = {{"kind", "a\"b"}};
    EXPECT_FALSE(CompactJson::parse("{}", quoted).ok());
}

// Random JSON texts written by hand (so with white space, members in any order, repeated
// keys, every escape and number form), some of them then damaged by one byte.
class RandomJsonText {
public:
    explicit RandomJsonText(unsigned seed) : random_(seed) {}

    std::string make() {
        std::string text;
        space(text);
        value(text, 0);
        space(text);
        if (pick(4) == 0)
            damage(text);
        return text;
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(random_() % n); }

    void space(std::string& text) {
        static const char spaces[] = {' ', '\n', '\r', '\t'};
        while (pick(4) == 0)
            text += spaces[pick(4)];
    }

    void value(std::string& text, int depth) {
        switch (pick(depth > 5 ? 4 : 6)) {
        case 0: text += std::vector<const char*>{"null", "true", "false"}[pick(3)]; break;
        case 1: number(text); break;
        case 2:
        case 3: string(text); break;
        case 4: {
            text += '[';
            space(text);
            for (unsigned i = 0, n = pick(5); i < n; ++i) {
                if (i > 0)
                    text += ',';
                space(text);
                value(text, depth + 1);
                space(text);
            }
            text += ']';
            break;
        }
        default: {
            text += '{';
            space(text);
            for (unsigned i = 0, n = pick(6); i < n; ++i) {
                if (i > 0)
                    text += ',';
                space(text);
                key(text);
                space(text);
                text += ':';
                space(text);
                value(text, depth + 1);
                space(text);
            }
            text += '}';
        }
        }
    }

    // Few distinct keys, so that members repeat and paths to drop are met.
    void key(std::string& text) {
        static const std::vector<std::string> keys = {
            R"("a")", R"("b")", R"("c")", R"("ab")", R"("")", R"("\u0061")", R"("a\n")",
            R"("é")", R"("\u00e9")", R"("B")", R"("metadata")", R"("managedFields")"};
        text += keys[pick(static_cast<unsigned>(keys.size()))];
    }

    void number(std::string& text) {
        static const std::vector<std::string> fixed = {
            "0", "-0", "9223372036854775807", "-9223372036854775808", "18446744073709551615",
            "18446744073709551616", "-9223372036854775809", "123456789012345678901234", "1e400",
            "5e-324", "1e-400", "0.1", "-0.0", "1E+2", "2.5e-3"};
        if (pick(3) == 0) {
            text += fixed[pick(static_cast<unsigned>(fixed.size()))];
            return;
        }
        if (pick(2) == 0)
            text += '-';
        text += std::to_string(random_() % 100000);
        if (pick(3) == 0)
            text += "." + std::to_string(random_() % 1000);
        if (pick(4) == 0)
            text += std::string("eE").substr(pick(2), 1) + std::string("+-").substr(0, pick(3)) +
                    std::to_string(pick(40));
    }

    void string(std::string& text) {
        static const std::vector<std::string> pieces = {
            "a", "Z", " ", "/", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
            "\\u0000", "\\u001F", "\\u0041", "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "é", "€",
            "😀", "\x7f", "{", "}", "[", ",", ":", "plain text of some length"};
        text += '"';
        for (unsigned i = 0, n = pick(6); i < n; ++i)
            text += pieces[pick(static_cast<unsigned>(pieces.size()))];
        text += '"';
    }

    // One byte replaced, removed or added.
    void damage(std::string& text) {
        static const std::string bytes = std::string("{}[],:\"\\ 0-.eE\x01\x80\xC3\xED\xFFu", 21);
        const std::size_t at = random_() % (text.size() + 1);
        const char byte = bytes[pick(static_cast<unsigned>(bytes.size()))];
        switch (pick(3)) {
        case 0:
            if (at < text.size())
                text[at] = byte;
            break;
        case 1:
            if (at < text.size())
                text.erase(at, 1);
            break;
        default: text.insert(at, 1, byte);
        }
    }

    std::mt19937 random_;
};

TEST(CompactJsonParse, MatchesNlohmannOnRandomTexts) {
    RandomJsonText texts(2024);
    CompactParseOptions dropping;
    dropping.drop_members = {{"b"}, {"metadata", "managedFields"}, {"a", "a", "c"}};
    std::size_t accepted = 0;
    for (int round = 0; round < 6000; ++round) {
        const std::string text = texts.make();
        accepted += json::accept(text) ? 1 : 0;
        expect_like_nlohmann(text, round % 2 == 0 ? CompactParseOptions{} : dropping);
        if (HasFatalFailure())
            return;
    }
    // Both kinds of text were met (a guard for the generator, not a figure to keep).
    EXPECT_GT(accepted, 1000u);
    EXPECT_LT(accepted, 6000u);
}

} // namespace
} // namespace velor::common
