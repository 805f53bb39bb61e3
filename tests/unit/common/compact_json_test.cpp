/*
 * Checks that a CompactJson, whether built from an nlohmann tree or taken from compact text, reads
 * back the same through JsonView. The helper expect_same walks a tree and a view together, so
 * every test below funnels its documents through it. It compares each scalar, each element by
 * iteration and by index, each member by iteration and by key lookup, and the re-parsed json_text
 * of every node. Other tests check three things: absent members or wrong kinds read as an empty
 * view or nullopt, from_compact_text refuses text that is not compact valid JSON, and random trees
 * and trees near the size limits survive the round trip.
 */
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

// Every value of the tree read back through views equals the tree.
void expect_same(const json& tree, JsonView view) {
    // ASSERT rather than EXPECT: with an empty view every later accessor would be meaningless, so
    // the helper returns at once.
    ASSERT_TRUE(view);
    switch (tree.type()) {
    case json::value_t::null: EXPECT_TRUE(view.is_null()); break;
    case json::value_t::boolean: EXPECT_EQ(view.boolean(), tree.get<bool>()); break;
    case json::value_t::number_integer:
        EXPECT_EQ(view.integer(), tree.get<std::int64_t>());
        break;
    case json::value_t::number_unsigned:
        EXPECT_EQ(view.unsigned_integer(), tree.get<std::uint64_t>());
        break;
    case json::value_t::number_float:
        // A float such as 0.0 must not report is_integer even though its value is whole; the
        // tree's type decides, not the value.
        EXPECT_FALSE(view.is_integer());
        EXPECT_DOUBLE_EQ(*view.number(), tree.get<double>());
        break;
    case json::value_t::string: EXPECT_EQ(view.string(), tree.get<std::string>()); break;
    case json::value_t::array: {
        ASSERT_TRUE(view.is_array());
        ASSERT_EQ(view.size(), tree.size());
        std::size_t i = 0;
        // Each element is checked twice, once from the iterator and once by index, so both routes
        // to the same child must agree.
        for (JsonView element : view.elements()) {
            expect_same(tree[i], element);
            expect_same(tree[i], view.at(i));
            ++i;
        }
        EXPECT_EQ(i, tree.size());
        // One past the last index yields an empty view; for an empty array that is at(0).
        EXPECT_FALSE(view.at(tree.size()));
        break;
    }
    case json::value_t::object: {
        ASSERT_TRUE(view.is_object());
        ASSERT_EQ(view.size(), tree.size());
        // Members are compared against the tree's own iteration order, which matches the order of
        // the dumped text the view holds.
        auto it = tree.begin();
        for (auto [key, value] : view.members()) {
            ASSERT_NE(it, tree.end());
            EXPECT_EQ(key, it.key());
            expect_same(it.value(), value);
            // Lookup by key must land on the same value as iteration, which matters for keys
            // holding quotes or backslashes.
            expect_same(it.value(), view.find(it.key()));
            ++it;
        }
        EXPECT_EQ(it, tree.end());
        break;
    }
    default: FAIL() << "unexpected value type";
    }
    // Every node, nested or not, must give a text slice that parses back to exactly its subtree.
    EXPECT_EQ(json::parse(view.json_text()), tree);
}

TEST(CompactJson, ReadsBackEveryKindOfValue) {
    // The cases cover each value kind, the unsigned maximum that does not fit int64, escapes and
    // raw control characters, multibyte text, empty containers and mixed nesting.
    const std::vector<json> cases = {
        json(nullptr),
        json(true),
        json(-12),
        json(std::uint64_t{18446744073709551615ULL}),
        json(1.5e300),
        json(0.0),
        json(""),
        json("plain"),
        json("quote \" backslash \\ line\nbreak \t tab \x01 control"),
        json("é ü 日本 😀"),
        json::array(),
        json::object(),
        json::parse(R"([[],{},[[1]],{"a":{"b":[]}},"x",null])"),
        json::parse(R"({"metadata":{"name":"web-1","labels":{"app":"web","k\"ey":"v"}},
                        "spec":{"containers":[{"name":"a","image":"nginx:1.25"}]},
                        "status":{"phase":"Running","restarts":3,"ready":true}})"),
    };
    for (const auto& tree : cases) {
        SCOPED_TRACE(tree.dump());
        CompactJson doc(tree);
        // The held text must be byte for byte the compact dump of the tree.
        EXPECT_EQ(doc.text(), tree.dump());
        expect_same(tree, doc.root());
    }
}

TEST(CompactJson, MissingMembersAndWrongKindsReadAsAbsent) {
    CompactJson doc(json::parse(R"({"a":{"b":"text"},"n":5,"f":2.5,"list":[1,2]})"));
    JsonView root = doc.root();
    EXPECT_EQ(root.find_path({"a", "b"}).string(), "text");
    // A missing link anywhere in a path gives an empty view, not an error; descending through a
    // number does too.
    EXPECT_FALSE(root.find_path({"a", "missing", "deeper"}));
    EXPECT_FALSE(root.find_path({"n", "b"}));
    // Key lookup on an array and index lookup on an object both read as absent.
    EXPECT_FALSE(root["list"]["x"]);
    EXPECT_FALSE(root["a"].at(0));
    EXPECT_EQ(root["n"].string(), std::nullopt);
    EXPECT_EQ(root["n"].string_or("fallback"), "fallback");
    EXPECT_EQ(root["a"]["b"].integer(), std::nullopt);
    // integer() refuses a float even when it would fit, while number() accepts both kinds, e.g. 5
    // reads as 5.0.
    EXPECT_EQ(root["f"].integer(), std::nullopt);
    EXPECT_EQ(root["f"].number(), 2.5);
    EXPECT_EQ(root["n"].number(), 5.0);
    EXPECT_TRUE(root["a"]["b"].equals("text"));
    EXPECT_FALSE(root["n"].equals("5"));
    EXPECT_FALSE(root["missing"].is_true());
    // An absent view answers size 0 and empty json_text, and iterating the wrong kind of container
    // yields nothing, so callers need not test presence first.
    EXPECT_EQ(root["missing"].size(), 0u);
    EXPECT_EQ(root["missing"].json_text(), "");
    int seen = 0;
    for ([[maybe_unused]] auto element : root["a"].elements())
        ++seen;
    for ([[maybe_unused]] auto member : root["list"].members())
        ++seen;
    EXPECT_EQ(seen, 0);
}

// Keys are read back from the text before their values, so the ones whose text is tricky
// to walk back over matter: quotes and backslashes inside, an empty key, keys of every kind of
// value.
TEST(CompactJson, KeysAreFoundByTheirValue) {
    const json tree = json::parse(R"({"a\nb":1,"\u00e9":"s","plain":[3],"":{"x":null},
        "q\"uote":"v\"","back\\":true,"\\":false,"\\\"":"both"})");
    CompactJson doc(tree);
    JsonView root = doc.root();
    EXPECT_EQ(root.find("a\nb").integer(), 1);
    EXPECT_EQ(root.find("é").string(), "s");
    EXPECT_EQ(root.find("plain").at(0).integer(), 3);
    EXPECT_TRUE(root.find("").find("x").is_null());
    EXPECT_EQ(root.find("q\"uote").string(), "v\"");
    EXPECT_EQ(root.find("back\\").boolean(), true);
    EXPECT_EQ(root.find("\\").boolean(), false);
    EXPECT_EQ(root.find("\\\"").string(), "both");
    // A prefix of an existing key must not match.
    EXPECT_FALSE(root.find("back"));
    expect_same(tree, root);
}

TEST(CompactJson, CompactTextIsCheckedBeforeItIsHeld) {
    const std::vector<std::string> refused = {
        "", " {}", "{} ", "{", "[1,]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "[1 2]", "tru",
        "\"open", "\"bad \\x escape\"", "\"\\ud800\"", "-", "01x", "{\"a\":1}}", "[\"\x01\"]",
        "{1:2}",
    };
    // The refused texts are empty text, leading or trailing whitespace, malformed syntax, a bad
    // escape, an unpaired surrogate and a raw control character inside a string.
    for (const auto& text : refused)
        EXPECT_FALSE(CompactJson::from_compact_text(text)) << text;
    auto doc = CompactJson::from_compact_text(R"({"k":[true,false,null,-1.5e3,"\ud83d\ude00"]})");
    ASSERT_TRUE(doc);
    // A surrogate-pair escape is decoded on read, and -1.5e3 reads as -1500.
    EXPECT_EQ(doc->root()["k"].at(4).string(), "😀");
    EXPECT_EQ(doc->root()["k"].at(3).number(), -1500.0);
}

// Random trees of every shape read back the same (a guard for the skip links of nested
// containers).
TEST(CompactJson, RandomTreesReadBackTheSame) {
    // The fixed seed makes every run build the same 300 trees.
    std::mt19937 random(7);
    std::function<json(int)> make = [&](int depth) -> json {
        // Past depth 4 only kinds 0 to 4, the scalars, can be drawn, which bounds the nesting.
        int kind = static_cast<int>(random() % (depth > 4 ? 5 : 7));
        switch (kind) {
        case 0: return nullptr;
        case 1: return random() % 2 == 0;
        // mt19937 gives values up to 2^32-1, so subtracting two billion spreads them over both
        // signs.
        case 2: return static_cast<std::int64_t>(random()) - 2'000'000'000;
        // Up to four copies of one character drawn from a set of quotes, backslashes, newlines and
        // control bytes.
        case 3: return std::string(random() % 5, "a\"\\\n\x02z"[random() % 6]);
        case 4: return static_cast<double>(random()) / 7.0;
        case 5: {
            json array = json::array();
            for (unsigned i = random() % 5; i > 0; --i)
                array.push_back(make(depth + 1));
            return array;
        }
        default: {
            json object = json::object();
            static const char* pieces[] = {"k", "\"", "\\", "\n", "é", "\x01", ""};
            for (unsigned i = random() % 5; i > 0; --i) {
                std::string key;
                for (unsigned n = random() % 4; n > 0; --n)
                    key += pieces[random() % std::size(pieces)];
                // Keys built from pieces can collide; a repeated key overwrites, so the object
                // just ends up with fewer members.
                object[key] = make(depth + 1);
            }
            return object;
        }
        }
    };
    for (int round = 0; round < 300; ++round) {
        json tree = make(0);
        CompactJson doc(tree);
        expect_same(tree, doc.root());
    }
}

// Small documents keep a narrow index; a document past any of its limits (text size, node
// count, a string's length) keeps a wide one. Both read the same on either side of a limit.
TEST(CompactJson, DocumentsOnEitherSideOfTheNarrowIndexLimitsReadBackTheSame) {
    // The quote at the start and the newline in the middle both need escaping, so the written
    // length exceeds the raw length.
    auto with_escapes = [](std::size_t length) {
        std::string value(length, 'x');
        value[0] = '"';
        value[length / 2] = '\n';
        return value;
    };
    auto strings = [](std::size_t count, std::size_t length) {
        json array = json::array();
        for (std::size_t i = 0; i < count; ++i)
            array.push_back(std::string(length, 'a' + i % 26));
        return array;
    };
    // Each group steps across one limit: a string length near 4096, an element count near 4095, or
    // a total text size near 65,536 bytes.
    const json cases[] = {
        {{"s", std::string(4094, 'a')}, {"t", 1}},
        {{"s", std::string(4095, 'a')}, {"t", 1}},
        {{"s", std::string(4096, 'a')}, {"t", 1}},
        {{"e\"", with_escapes(4096)}, {"t", {1, 2}}},
        {{"n", json(std::vector<int>(4093, 7))}, {"z", "end"}},
        {{"n", json(std::vector<int>(4094, 7))}, {"z", "end"}},
        {{"n", json(std::vector<int>(4095, 7))}, {"z", "end"}},
        {{"text", strings(32, 2040)}, {"z", {{"k\\", "v"}}}}, // about 65,500 bytes
        {{"text", strings(32, 2046)}, {"z", {{"k\\", "v"}}}}, // just past 65,536
        {{"text", strings(40, 2000)}, {"z", {{"k\\", "v"}}}},
    };
    for (const auto& tree : cases) {
        CompactJson doc(tree);
        SCOPED_TRACE(doc.text().size());
        expect_same(tree, doc.root());
        if (tree.contains("z"))
            EXPECT_EQ(doc.root().find("z").json_text(), tree["z"].dump());
        // Parsing indented text must hold the same compact text as building from the tree.
        auto parsed = CompactJson::parse(tree.dump(2));
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed->text(), doc.text());
        expect_same(tree, parsed->root());
    }
}

} // namespace
} // namespace velor::common
