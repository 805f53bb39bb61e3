// Item text clean-up, item ids, the newest-first order and item ages.
#include <gtest/gtest.h>

#include "news/item.hpp"

namespace velor::news {
namespace {

struct CleanCase {
    std::string input;
    std::size_t limit;
    std::string expected;
};

class HtmlToText : public ::testing::TestWithParam<CleanCase> {};

TEST_P(HtmlToText, CleansAsTheRulesSay) {
    EXPECT_EQ(html_to_text(GetParam().input, GetParam().limit), GetParam().expected);
}

const std::string two_hundred(200, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToText,
    ::testing::Values(CleanCase{"<p>Hello</p><p>World</p>", 400, "Hello World"},
                      // Tags go before entities, so escaped markup stays visible.
                      CleanCase{"a &lt;b&gt; c", 400, "a <b> c"},
                      CleanCase{"&amp;lt;", 400, "&lt;"}, CleanCase{"x < y", 400, "x < y"},
                      CleanCase{"x<y and z>w", 400, "x w"},
                      CleanCase{"&NBSP; &mdash; &#8217;", 400, "&NBSP; &mdash; &#8217;"},
                      CleanCase{"&quot;q&quot; &#39;a&#x27; b&nbsp;c", 400, "\"q\" 'a' b c"},
                      CleanCase{"\t a \n\n  b\u00a0\u2003c  ", 400, "a b c"},
                      CleanCase{two_hundred, 200, two_hundred},
                      CleanCase{two_hundred + "b", 200, two_hundred + "\u2026"},
                      // A multi-byte character counts as one.
                      CleanCase{"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
                      CleanCase{"word word", 5, "word \u2026"},
                      CleanCase{"<img src='x'/>", 200, ""},
                      CleanCase{"bad \xff byte", 400, "bad \xEF\xBF\xBD byte"},
                      CleanCase{"<a\nhref='x'\n>link</a>", 400, "link"}));

TEST(NewsItemId, IsTheStartOfTheDigestOfSourceAndEntry) {
    auto id = news_item_id("k8s-blog", "https://kubernetes.io/blog/x/");
    EXPECT_EQ(id.size(), 24u);
    EXPECT_TRUE(is_news_item_id(id));
    EXPECT_EQ(id, news_item_id("k8s-blog", "https://kubernetes.io/blog/x/"));
    EXPECT_NE(id, news_item_id("cncf-blog", "https://kubernetes.io/blog/x/"));
    // SHA-256 of "a\nb" begins with these 12 bytes.
    EXPECT_EQ(news_item_id("a", "b"), "7e18f737311b2dc3b2f269dd");
}

TEST(NewsItemId, FormAcceptedForMarks) {
    for (const char* good : {"0123456789abcdef01234567", "0123456789ABCDEF01234567"})
        EXPECT_TRUE(is_news_item_id(good)) << good;
    for (const char* bad :
         {"0123456789abcdef0123456", "0123456789abcdef012345678", "0123456789abcdef0123456g",
          "0123456789abcdef 1234567", "0123456789abcdef012345\u00e9"})
        EXPECT_FALSE(is_news_item_id(bad)) << bad;
}

TEST(NewestFirst, OrdersByTextDescendingWithAbsentLastAndKeepsEquals) {
    using Row = std::pair<std::optional<std::string>, int>;
    std::vector<Row> rows{{std::nullopt, 1},
                          {"2024-01-01T00:00:00+00:00", 2},
                          {"2024-03-01T00:00:00+00:00", 3},
                          {"2024-01-01T00:00:00+00:00", 4},
                          {std::nullopt, 5},
                          {"2024-01-01T00:00:00", 6}};
    sort_newest_first(rows,
                      [](const Row& r) -> const std::optional<std::string>& { return r.first; });
    std::vector<int> order;
    for (const auto& row : rows)
        order.push_back(row.second);
    // A prefix sorts after the longer text.
    EXPECT_EQ(order, (std::vector<int>{3, 2, 4, 6, 1, 5}));
}

TEST(AgeInDays, CountsWholeDaysAndNothingForUnreadableTimes) {
    const std::uint64_t now = 1'704'067'200; // 2024-01-01T00:00:00Z
    EXPECT_EQ(age_in_days("2024-01-01T00:00:01+00:00", now), 0u);
    EXPECT_EQ(age_in_days("2023-12-31T00:00:01+00:00", now), 0u); // 86399 seconds
    EXPECT_EQ(age_in_days("2023-12-31T00:00:00+00:00", now), 1u);
    EXPECT_EQ(age_in_days("2023-12-17T02:00:00+02:00", now), 15u);
    EXPECT_EQ(age_in_days("yesterday", now), std::nullopt);
    EXPECT_EQ(age_in_days(std::nullopt, now), std::nullopt);
    EXPECT_EQ(age_in_days("1969-12-31T23:59:59+00:00", now), std::nullopt);
}

} // namespace
} // namespace velor::news
