// The list answer split into items as its chunks arrive, whatever the chunk boundaries, and
// the back-off between watch attempts.
#include <string>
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
    for (std::size_t at = 0; at < text.size(); at += size) {
        auto failure = scanner.feed(std::string_view(text).substr(at, size));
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
    for (std::size_t size : {1, 2, 3, 7, 64, 4096}) {
        std::vector<Json> items;
        ListBodyScanner scanner([&items](Json item) {
            items.push_back(std::move(item));
            return true;
        });
        feed_in_pieces(text, size, scanner);
        ASSERT_TRUE(scanner.complete());
        ASSERT_EQ(items.size(), 3u) << "chunk size " << size;
        EXPECT_EQ(items[0]["data"]["x"], "}]{[");
        EXPECT_EQ(items[0]["data"]["items"], Json::array({1, 2}));
        EXPECT_EQ(items[1]["metadata"]["name"], "b\"}");
        EXPECT_EQ(items[1]["data"]["y"], "\\");
        EXPECT_EQ(items[2]["list"][0]["z"], Json::array());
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
    std::string big(100000, 'x');
    ASSERT_FALSE(scanner.feed(R"({"metadata":{"resourceVersion":"1"},"items":[)"));
    for (std::size_t i = 0; i < 50; ++i) {
        std::string item = R"({"v":")" + big + R"("},)";
        ASSERT_FALSE(scanner.feed(item));
        ASSERT_EQ(handed, i + 1);
    }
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
        EXPECT_EQ(!failure, c.feed_ok) << c.text;
        if (!failure)
            EXPECT_FALSE(scanner.complete()) << c.text;
        else
            EXPECT_FALSE(failure->empty()) << c.text;
    }
}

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
    const Case cases[] = {{0, 500, 1000},        {1, 1000, 2000},     {8, 128000, 256000},
                          {9, 150000, 300000},   {10, 150000, 300000}, {4000000000u, 150000, 300000}};
    runtime::SeededRandom random(3);
    for (const auto& c : cases)
        for (int draw = 0; draw < 200; ++draw) {
            auto wait = watch_backoff(c.attempt, random).count();
            EXPECT_GE(wait, c.low) << c.attempt;
            EXPECT_LE(wait, c.high) << c.attempt;
        }
    // A source that fails gives the full delay.
    FailingRandom failing;
    EXPECT_EQ(watch_backoff(0, failing), milliseconds(1000));
    EXPECT_EQ(watch_backoff(9, failing), milliseconds(300000));
}

} // namespace
} // namespace velor::kube
