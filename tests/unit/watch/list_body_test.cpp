// The list answer split into items as its chunks arrive, whatever the chunk boundaries, and
// the back-off between watch attempts; item texts and watch events split without a tree.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/list_body.hpp"
#include "kube/watch.hpp"
#include "runtime/random.hpp"
#include "kube/resilient.hpp"

namespace velor::kube {
namespace {

using Json = nlohmann::json;

// Feeds `text` in pieces of `size` bytes.
void feed_in_pieces(const std::string& text, std::size_t size, ListBodyScanner& scanner) {
    // The last piece may be shorter than `size`, because substr clamps the length to what remains.
    // For example, 10 bytes in pieces of 3 go in as 3, 3, 3 and 1.
    for (std::size_t at = 0; at < text.size(); at += size) {
        auto failure = scanner.feed(std::string_view(text).substr(at, size));
        // feed returns a failure text when it refuses the body. gtest evaluates the streamed
        // `*failure` only when the expectation fails, which is exactly when failure holds a value.
        EXPECT_FALSE(failure) << *failure;
    }
}

TEST(ListBodyScanner, ItemsAndPageInfoComeOutWhateverTheChunkSize) {
    // Strings hold braces, brackets, escaped quotes, a member named "items" inside an item,
    // and an "items" text value before the real array.
    const std::string text =
        R"({"kind":"ConfigMapList","apiVersion":"v1","note":"items",)"
        R"("metadata":{"resourceVersion":"42","continue":"tok"},"items":[)"
        R"({"metadata":{"name":"a"},"data":{"x":"}]{[","items":[1,2]}},)"
        R"({"metadata":{"name":"b\"}"},"data":{"y":"\\"}},)"
        "\n  {\"metadata\":{\"name\":\"c\"},\"list\":[{\"z\":[]}]}\n],\"tail\":true}\n";
    // Size 1 splits every escape, quote and bracket across separate feed calls. Size 4096 hands
    // over the whole body in one call. The other sizes put the boundaries at varied places inside
    // strings and between items.
    for (std::size_t size : {1, 2, 3, 7, 64, 4096}) {
        std::vector<Json> items;
        // Each chunk size gets a new scanner and item vector, so no state carries over between
        // rounds. The sink returns true to let the scan go on.
        ListBodyScanner scanner([&items](Json item) {
            items.push_back(std::move(item));
            return true;
        });
        feed_in_pieces(text, size, scanner);
        // The body ends with a newline after the closing brace, so whitespace after the answer
        // still leaves it complete.
        ASSERT_TRUE(scanner.complete());
        // There must be exactly three items. Neither the "note":"items" text value nor the
        // "items":[1,2] member inside the first item may be taken for the list.
        ASSERT_EQ(items.size(), 3u) << "chunk size " << size;
        EXPECT_EQ(items[0]["data"]["x"], "}]{[");
        EXPECT_EQ(items[0]["data"]["items"], Json::array({1, 2}));
        EXPECT_EQ(items[1]["metadata"]["name"], "b\"}");
        EXPECT_EQ(items[1]["data"]["y"], "\\");
        EXPECT_EQ(items[2]["list"][0]["z"], Json::array());
        // Here the metadata comes before the items array, and its resourceVersion and continue
        // values are kept as page info.
        EXPECT_EQ(scanner.page_info().resource_version, "42");
        EXPECT_EQ(scanner.page_info().continue_token, "tok");
    }
}

TEST(ListBodyScanner, HandsOverEachItemAsSoonAsItIsComplete) {
    std::size_t handed = 0;
    ListBodyScanner scanner([&handed](Json) {
        ++handed;
        return true;
    });
    // Each item carries a 100000-byte string, so the 51 items come to about 5 MB. Counting after
    // each feed shows that items go out one at a time, not after the whole answer.
    std::string big(100000, 'x');
    ASSERT_FALSE(scanner.feed(R"({"metadata":{"resourceVersion":"1"},"items":[)"));
    for (std::size_t i = 0; i < 50; ++i) {
        std::string item = R"({"v":")" + big + R"("},)";
        ASSERT_FALSE(scanner.feed(item));
        // The item is handed over during the feed that brings its closing brace. No later byte is
        // needed, and the count matches the loop index plus one.
        ASSERT_EQ(handed, i + 1);
    }
    // The last item has no trailing comma. It is handed over when "]}" closes it, which makes 51
    // in all.
    ASSERT_FALSE(scanner.feed(R"({"v":"last"}]})"));
    EXPECT_EQ(handed, 51u);
    EXPECT_TRUE(scanner.complete());
    EXPECT_EQ(scanner.page_info().resource_version, "1");
}

TEST(ListBodyScanner, RefusesWhatIsNotACompleteList) {
    struct Case {
        const char* text;
        bool feed_ok;
    };
    // feed_ok says whether feed itself reports no failure. A text that simply stops short is not
    // refused by feed, but it must leave complete() false.
    const Case cases[] = {
        {"[1,2]", false},                          // not an object
        {"{\"items\":[{\"a\":1}", true},           // ends early
        {"{\"items\":[{\"a\":}]}", false},         // a broken item
        {"{\"items\":[]} {}", false},              // text after the answer
        {"{\"metadata\":{},\"items\":[]", true},  // the object never closes
    };
    for (const auto& c : cases) {
        ListBodyScanner scanner([](Json) { return true; });
        auto failure = scanner.feed(c.text);
        // `!failure` is true when feed accepted the text.
        EXPECT_EQ(!failure, c.feed_ok) << c.text;
        // An accepted text must still not count as a complete list. A refused one must carry a
        // nonempty reason.
        if (!failure)
            EXPECT_FALSE(scanner.complete()) << c.text;
        else
            EXPECT_FALSE(failure->empty()) << c.text;
    }
}

TEST(ListBodyScanner, HandsOverItemTextsAsWrittenWhateverTheChunkSize) {
    const std::vector<std::string> items = {
        R"({"metadata":{"name":"a"},"data":{"x":"}]{[","items":[1,2]}})",
        R"({"metadata":{"name":"b\"}"},"data":{"y":"\\"}})",
        R"({ "list" : [ {"z":[]} ] ,"e":"\u00e9"})",
    };
    // Here metadata follows the items array, so the page info must also be read from members after
    // the array.
    const std::string text = R"({"kind":"List","items":[)" + items[0] + "," + items[1] + ",\n  " +
                             items[2] + R"(],"metadata":{"resourceVersion":"7"}})";
    for (std::size_t size : {1, 2, 5, 64, 4096}) {
        std::vector<std::string> texts;
        // This sink takes the raw item text as a string_view and copies it into a std::string. It
        // answers ItemAnswer::next to go on to the following item.
        ListBodyScanner scanner([&texts](std::string_view item) {
            texts.emplace_back(item);
            return ItemAnswer::next;
        });
        feed_in_pieces(text, size, scanner);
        ASSERT_TRUE(scanner.complete());
        EXPECT_EQ(texts, items) << "chunk size " << size;
        EXPECT_EQ(scanner.page_info().resource_version, "7");
    }
}

TEST(ListBodyScanner, CompactItemsAreReadWithoutATree) {
    const std::string text =
        R"({"items":[{"metadata":{"name":"a","managedFields":[{"manager":"m"}]},"kind":"Pod"},)"
        R"({"metadata":{"name":"b"}},{"metadata":{"name":"c"}}],"metadata":{}})";
    common::CompactParseOptions options;
    // drop_members lists paths to remove. {"metadata","managedFields"} removes managedFields from
    // inside metadata, as the first expected text shows.
    options.drop_members = {{"metadata", "managedFields"}};
    std::vector<std::string> texts;
    ListBodyScanner scanner(compact_item_sink(
        [&texts](common::CompactJson item) {
            texts.emplace_back(item.text());
            // The lambda returns false on the second item, which stops the scan. Item "c" never
            // reaches the sink, yet feed reports no failure and stopped() turns true.
            return texts.size() < 2; // stops after the second
        },
        options));
    ASSERT_FALSE(scanner.feed(text));
    EXPECT_TRUE(scanner.stopped());
    // The expected text for "a" puts "kind" before "metadata", unlike the input order, and has no
    // managedFields.
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"kind":"Pod","metadata":{"name":"a"}})",
                                               R"({"metadata":{"name":"b"}})"}));

    // An item its parser refuses (whole by its brackets, but not JSON) fails the answer.
    for (const char* broken : {R"({"items":[{"a":}]})", R"({"items":[{"a":"\x"}]})",
                               R"({"items":[{"a":[}]]})", "{\"items\":[{\"a\":\"\x01\"}]}"}) {
        // Each broken body has balanced brackets, so an item is cut out. The compact parser then
        // refuses it, and feed fails with the fixed message.
        ListBodyScanner refusing(compact_item_sink([](common::CompactJson) { return true; }));
        auto failure = refusing.feed(broken);
        ASSERT_TRUE(failure) << broken;
        EXPECT_EQ(*failure, "a list item is not valid JSON");
    }
}

TEST(WatchEventText, SplitsTheTypeAndTheObjectsText) {
    struct Case {
        std::string line;
        std::string type;
        std::string object;
    };
    const Case cases[] = {
        {R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":"a"}}})", "ADDED",
         R"({"kind":"Pod","metadata":{"name":"a"}})"},
        {" { \"object\" : {\"s\":\"}{\\\"\"} , \"type\" : \"MODIFIED\" }\r\n", "MODIFIED",
         R"({"s":"}{\""})"},
        {R"({"type":"\u0044ELETED","object":{}})", "DELETED", "{}"},
        {R"({"object":{"a":1}})", "", R"({"a":1})"},
        {R"({"type":7,"object":{"a":[1,{"b":null}]},"extra":[{"x":"]"}]})", "",
         R"({"a":[1,{"b":null}]})"},
        {R"({"type":"ADDED","object":{"a":1},"object":{"b":2}})", "ADDED", R"({"b":2})"},
    };
    for (const auto& c : cases) {
        // On success the result holds the decoded type string and the object's text exactly as
        // written in the line.
        auto event = split_watch_event(c.line);
        ASSERT_TRUE(event) << c.line;
        EXPECT_EQ(event->type, c.type) << c.line;
        EXPECT_EQ(event->object, c.object) << c.line;
    }
    // The refused lines are: empty, not an object, no object, an object value that is an array or
    // string, unclosed, trailing text, a missing comma, an unterminated string, an unquoted key,
    // no separator between members, and a trailing comma.
    const std::string refused[] = {
        "", "[]", "{}", R"({"type":"ADDED"})", R"({"type":"ADDED","object":[1]})",
        R"({"type":"ADDED","object":"text"})", R"({"type":"ADDED","object":{"a":1})",
        R"({"type":"ADDED","object":{"a":1}} x)", R"({"type":"ADDED" "object":{}})",
        R"({"type":"ADDED","object":{"a":"open}})", R"({type:"ADDED","object":{}})",
        R"({"object":{"a":1}"type":"X"})", R"({"object":{},})",
    };
    for (const auto& line : refused)
        EXPECT_FALSE(split_watch_event(line)) << line;
}

// A random source whose fill always returns an error, used to check what watch_backoff does
// without randomness.
class FailingRandom final : public runtime::RandomSource {
public:
    Status fill(std::span<std::uint8_t>) override { return AppError(ErrorCode::internal, "no random"); }
};

TEST(WatchBackoff, DoublesFromOneSecondUpToFiveMinutesWithJitter) {
    using std::chrono::milliseconds;
    struct Case {
        std::uint32_t attempt;
        long low, high;
    };
    // Attempt n waits between half and all of 1000·2^n ms, so attempt 8 waits at most 256000 ms.
    // At attempt 9 the full 512000 ms is capped to 300000, with jitter down to 150000. The
    // 4000000000 case checks that a huge attempt stays at the cap.
    const Case cases[] = {{0, 500, 1000},        {1, 1000, 2000},     {8, 128000, 256000},
                          {9, 150000, 300000},   {10, 150000, 300000}, {4000000000u, 150000, 300000}};
    // The fixed seed makes the 200 draws per case repeat from run to run.
    runtime::SeededRandom random(3);
    for (const auto& c : cases)
        for (int draw = 0; draw < 200; ++draw) {
            auto wait = watch_backoff(c.attempt, random).count();
            EXPECT_GE(wait, c.low) << c.attempt;
            EXPECT_LE(wait, c.high) << c.attempt;
        }
    // A source that fails gives the full delay.
    FailingRandom failing;
    // Without randomness the full upper delay is used: 1000 ms for attempt 0, and the 300000 ms
    // cap for attempt 9.
    EXPECT_EQ(watch_backoff(0, failing), milliseconds(1000));
    EXPECT_EQ(watch_backoff(9, failing), milliseconds(300000));
}

} // namespace
} // namespace velor::kube
