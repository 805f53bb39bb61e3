// Feed bodies in the forms real release, blog and advisory feeds use, and hostile ones.
#include <gtest/gtest.h>

#include "news/feed.hpp"
#include "unit/news/news_fixtures.hpp"

namespace velor::news {
namespace {

constexpr std::int64_t now = 1'717'243'200; // 2024-06-01T12:00:00Z

// A parse failure is reported through `EXPECT_TRUE` with the parser's reason, and an empty list is
// returned so the test's later assertions fail cleanly instead of dereferencing an error.
std::vector<StoredItem> items_of(const std::string& source, const std::string& body) {
    auto items = parse_feed_items(source, body);
    EXPECT_TRUE(items.ok()) << items.reason();
    return items.ok() ? *items : std::vector<StoredItem>{};
}

std::string at_days_ago(int days) {
    return *common::format_rfc3339({now - days * 86400, 0}, common::FractionDigits::none,
                                   common::UtcSuffix::offset);
}

TEST(FeedFixtures, ReleaseAtomFeedGivesItemsNewestFirst) {
    // The fixture is given `now`, so its dates are relative to it. The parser keeps pre-releases
    // such as v1.29.0-rc.1. The id is derived from the entry's Atom id, and the summary is markup
    // reduced to plain text with collapsed whitespace.
    auto items = items_of("k8s-releases", test::fixture("kubernetes-releases.atom", now));
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].title, "Kubernetes v1.28.11");
    EXPECT_EQ(items[0].published, at_days_ago(1));
    EXPECT_EQ(items[1].title, "Kubernetes v1.29.0-rc.1");
    EXPECT_EQ(items[0].link, "https://github.com/kubernetes/kubernetes/releases/tag/v1.28.11");
    EXPECT_EQ(items[0].id,
              news_item_id("k8s-releases", "tag:github.com,2008:Repository/20580498/v1.28.11"));
    EXPECT_EQ(items[0].summary, "Changelog Fixes CVE-2024-3177: the ServiceAccount admission "
                                "plugin did not enforce the mountable secrets policy.");
}

TEST(FeedFixtures, ProjectBlogRssReadsRfc822DatesAndEscapedMarkup) {
    // RFC 822 `pubDate` values become RFC 3339 with an offset, and escaped HTML in the description
    // becomes plain text.
    auto items = items_of("k8s-blog", test::fixture("kubernetes-blog.rss", now));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, "Kubernetes v1.30: Uwubernetes");
    EXPECT_EQ(items[0].published, at_days_ago(2));
    EXPECT_TRUE(items[0].summary.starts_with("Editors: Amit Dsouza, Frederick Kautz Similar"))
        << items[0].summary;
    EXPECT_EQ(items[2].link, "https://kubernetes.io/blog/2024/04/03/intro-windows-ops-readiness/");
}

TEST(FeedFixtures, AdvisoryFeedKeepsItsCveTitles) {
    auto items = items_of("k8s-cve", test::fixture("official-cve-feed.xml", now));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].title.starts_with("CVE-2024-3177: Bypassing")) << items[0].title;
    // The parser applies no age limit; an item 200 days old is still returned.
    EXPECT_EQ(items[1].published, at_days_ago(200));
}

TEST(FeedFixtures, JsonFeedTakesSummaryContentAndTheFirstSecureLink) {
    // The summary falls back to the content text, and `&` appears decoded. The link chosen is an
    // https address. An item with neither date nor usable address keeps both fields empty.
    auto items = items_of("team", test::fixture("project-news.json", now));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, "Maintenance window for the shared clusters");
    EXPECT_EQ(items[0].summary, "The shared clusters are upgraded on Saturday & Sunday.");
    EXPECT_EQ(items[1].title, "New ingress classes");
    EXPECT_EQ(items[1].link, "https://mirror.example.org/2024/plain-http-post");
    EXPECT_EQ(items[1].published, at_days_ago(20)); // only a modified date
    EXPECT_EQ(items[2].summary, "Namespaces without owners lose their quota.");
    EXPECT_EQ(items[2].published, std::nullopt);
    EXPECT_EQ(items[2].link, std::nullopt);
}

TEST(FeedFixtures, HtmlLadenEntriesBecomePlainTextAndEmptyTitlesAreDropped) {
    // Markup in the title is flattened and its entity decoded once. Only one level of escaping is
    // removed from the summary, so doubly escaped entities and tags come through as literal text.
    auto items = items_of("blog", test::fixture("html-laden.rss", now));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "Bold & brave release");
    // Script and style bodies are text between tags; the tags themselves are gone.
    EXPECT_EQ(items[0].summary,
              "alert(\"x\") p{color:red} Hello World &mdash; <b>escaped</b> &#8217;quoted'");
}

TEST(FeedFixtures, UnreadableDatesCountAsAbsent) {
    // An item whose date cannot be read is kept with no date, not dropped. A readable RFC 822 date
    // is normalised to UTC.
    auto items = items_of("dates", test::fixture("invalid-date.rss", now));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, "A post with a good date");
    EXPECT_EQ(items[0].published, "2024-01-02T08:00:00+00:00");
    EXPECT_EQ(items[1].published, std::nullopt);
    EXPECT_EQ(items[2].published, std::nullopt);
}

TEST(HostileFeeds, DeclaredEntitiesAreNeverExpandedNorFetched) {
    // Entity references declared in the document's DTD stay as literal text in the title and
    // summary, with no expansion or fetching.
    auto items = parse_feed_items("x", test::fixture("billion-laughs.xml", now));
    ASSERT_TRUE(items.ok()) << items.reason();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].title, "&lol9;");
    EXPECT_EQ((*items)[0].summary, "&xxe;");
}

TEST(HostileFeeds, WhatIsNoFeedIsRefusedWithTheParsersWords) {
    for (const char* body : {"", "<html><body>hi</body></html>", "{\"version\": 1}",
                             "<rss><channel><item>", "[[[[[[[[[[[[[[[[[[[[[[[[]]]]"}) {
        auto items = parse_feed_items("x", body);
        ASSERT_FALSE(items.ok()) << body;
        EXPECT_TRUE(items.reason().starts_with("not a feed: ")) << items.reason();
    }
    // Nests 100000 arrays inside a valid JSON Feed header; parsing must fail instead of recursing
    // without bound.
    std::string deep =
        "{\"version\":\"https://jsonfeed.org/version/1.1\",\"items\":" + std::string(100000, '[') +
        std::string(100000, ']') + "}";
    EXPECT_FALSE(parse_feed_items("x", deep).ok());
}

TEST(FeedItems, EntryRulesForLinksDatesAndIdentifiers) {
    std::string atom = R"(<feed xmlns="http://www.w3.org/2005/Atom">
      <entry><id>one</id><title>One</title>
        <link href="http://plain.example.org/1"/><link href="https://secure.example.org/1"/>
        <updated>2024-01-01T00:00:00Z</updated><published>2023-06-01T10:00:00.5+02:00</published>
      </entry>
      <entry><id>one</id><title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">Two <b>bold</b></div></title>
        <link href="HTTPS://upper.example.org/"/><content type="html">&lt;p&gt;body&lt;/p&gt;</content>
        <updated>2024-01-01T00:00:00.123456Z</updated></entry>
      <entry><title>Three</title><link href="https://x.example.org/3"/></entry>
    </feed>)";
    // Items sort newest first, so the second entry, dated 2024, comes before the first, dated
    // 2023. `published` wins over `updated`: +02:00 becomes UTC with millisecond precision, and
    // microseconds are kept when only `updated` exists. The first https link is chosen, and
    // upper-case "HTTPS:" does not count. With no id, the item id uses the link, a newline, then
    // the title.
    auto items = items_of("src", atom);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, "Two bold");
    EXPECT_EQ(items[0].published, "2024-01-01T00:00:00.123456+00:00");
    EXPECT_EQ(items[0].link, std::nullopt);
    EXPECT_EQ(items[0].summary, "body");
    EXPECT_EQ(items[1].published, "2023-06-01T08:00:00.500+00:00");
    EXPECT_EQ(items[1].link, "https://secure.example.org/1");
    EXPECT_EQ(items[0].id, items[1].id); // same identifier, same id
    EXPECT_EQ(items[2].id, news_item_id("src", "https://x.example.org/3\nThree"));
}

TEST(FeedItems, KeepsTheNewest200WithUndatedOnesFirstToGo) {
    // 240 items are dated an hour apart, newest first, followed by 10 undated ones. Only 200 are
    // kept: the undated ones go first, then the oldest dated, leaving "dated 0" through "dated
    // 199".
    std::string rss = "<rss><channel>";
    for (int i = 0; i < 240; ++i)
        rss += "<item><title>dated " + std::to_string(i) + "</title><guid>" + std::to_string(i) +
               "</guid><pubDate>" + test::rfc822(now - i * 3600) + "</pubDate></item>";
    for (int i = 0; i < 10; ++i)
        rss += "<item><title>undated</title><guid>u" + std::to_string(i) + "</guid></item>";
    rss += "</channel></rss>";
    auto items = items_of("src", rss);
    ASSERT_EQ(items.size(), 200u);
    EXPECT_EQ(items.front().title, "dated 0");
    EXPECT_EQ(items.back().title, "dated 199");
}

TEST(FeedDates, Rfc822Forms) {
    // 04:00 GMT serves as the reference. +0100 is an hour earlier in UTC, EDT at 00:00 is the same
    // instant, and a two-digit year is read as 2003. The weekday and seconds are optional.
    EXPECT_EQ(parse_feed_date("Tue, 10 Jun 2003 04:00:00 GMT")->seconds, 1055217600);
    EXPECT_EQ(parse_feed_date("10 Jun 2003 04:00 +0100")->seconds, 1055217600 - 3600);
    EXPECT_EQ(parse_feed_date("Tue, 10 Jun 2003 00:00:00 EDT")->seconds, 1055217600);
    EXPECT_EQ(parse_feed_date("Tue, 10 Jun 03 04:00:00 UT")->seconds, 1055217600);
    // June 31, an unknown month, hour 25, an unknown zone, and an empty string all yield
    // `nullopt`.
    for (const char* bad : {"Tue, 31 Jun 2003 04:00:00 GMT", "10 Foo 2003 04:00:00 GMT",
                            "Tue, 10 Jun 2003 25:00:00 GMT", "10 Jun 2003 04:00:00 XYZ", ""})
        EXPECT_EQ(parse_feed_date(bad), std::nullopt) << bad;
}

} // namespace
} // namespace velor::news
