// news_report through the dispatcher against the local feed server: the due rule, the four
// reads at a time, what a bad source leaves in the report and the cache, and the files.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/rfc3339.hpp"
#include "news/report.hpp"
#include "runtime/runtime.hpp"
#include "support/run_async.hpp"
#include "unit/news/news_fixtures.hpp"
#include "unit/news/news_harness.hpp"

namespace velor::news::test {
namespace {

namespace fs = std::filesystem;

// Counts the requests for one path in the server's log since the last clear.
std::size_t requests_for(const std::string& path) {
    std::size_t count = 0;
    auto log = feeds().requests();
    for (const auto& request : log["items"])
        if (request["path"] == path)
            ++count;
    return count;
}

TEST_F(NewsCommands, ReportReadsDueSourcesAndListsEveryOneWithItsState) {
    auto first = report(false);
    // The report lists all eighteen built-in sources, including those whose read failed.
    ASSERT_EQ(first["sources"].size(), 18u);
    const auto& blog = status_of(first, "k8s-blog");
    EXPECT_EQ(blog["builtIn"], true);
    EXPECT_EQ(blog["enabled"], true);
    EXPECT_EQ(blog["items"], 3);
    EXPECT_EQ(blog["error"], nullptr);
    // The fetched time is RFC 3339 in UTC, ending in "Z".
    EXPECT_TRUE(blog["fetched"].get<std::string>().ends_with("Z")) << blog.dump();
    EXPECT_EQ(blog["source"]["url"], feeds().url("/feed.xml"));
    // One source that fails never empties the report.
    const auto& rke2 = status_of(first, "rke2");
    // rke2 has no route, so the server answers 404 and the source has no fetched time.
    EXPECT_EQ(rke2["error"], "the server answered 404 Not Found");
    EXPECT_EQ(rke2["items"], 0);
    EXPECT_EQ(rke2["fetched"], nullptr);

    // The general list: the blog's items, newest first; a first read marks the old ones read.
    const auto& general = first["general"];
    ASSERT_EQ(general.size(), 3u);
    EXPECT_EQ(general[0]["title"], "Kubernetes v1.30: Uwubernetes");
    EXPECT_EQ(general[0]["sourceId"], "k8s-blog");
    EXPECT_EQ(general[0]["sourceName"], "Kubernetes blog");
    EXPECT_EQ(general[0]["hasLink"], true);
    EXPECT_EQ(general[0]["read"], false);
    EXPECT_EQ(general[1]["read"], false);
    EXPECT_EQ(general[2]["read"], true); // 30 days old
    // Each general item has exactly eight fields, so an added field shows up here.
    EXPECT_EQ(general[0].size(), 8u);
    auto log = feeds().requests();
    for (const auto& request : log["items"])
        EXPECT_EQ(request["userAgent"], "Velor");

    // The cache lives under the local folder and the read marks under the roaming one.
    auto cache = fs::path(harness_.folders().velor_local()) / "news" / "cache.json";
    auto marks = harness_.folders().velor_roaming() / "news-read.json";
    // The marks file holds the 30-day-old item's id but not the newest item's id.
    std::string no_marks_of_new_items = slurp(marks);
    EXPECT_NE(no_marks_of_new_items.find(general[2]["id"].get<std::string>()), std::string::npos);
    EXPECT_EQ(no_marks_of_new_items.find(general[0]["id"].get<std::string>()), std::string::npos);
    auto written = slurp(cache);
    ASSERT_TRUE(parse_news_cache(written).ok());

    // Within the interval nothing is read and nothing written.
    feeds().clear_requests();
    // The cache is removed so a second report that wrote anything would bring it back.
    fs::remove(cache);
    EXPECT_EQ(report(false), first);
    EXPECT_EQ(feeds().requests()["items"].size(), 0u);
    EXPECT_FALSE(fs::exists(cache));

    // Once the interval has passed since the last attempt, every source is read again, failing
    // ones included; later reads mark nothing.
    clock_.advance(std::chrono::minutes(60));
    auto again = report(false);
    EXPECT_EQ(requests_for("/feed.xml"), 1u);
    // The rancher path has no route and still gets a request, so a failed source is retried once
    // due.
    EXPECT_EQ(requests_for("/rancher/rancher/releases.atom"), 1u);
    EXPECT_EQ(again["general"], first["general"]);
    EXPECT_TRUE(fs::exists(cache));
}

TEST_F(NewsCommands, ForceReadsEveryEnabledSourceAndNeverADisabledOne) {
    // "K8S-RELEASES" differs in case, so it disables nothing and the releases feed is still read.
    // An unknown id is ignored.
    set_news({{"custom", Json::array()},
              {"disabled", {"k8s-blog", "K8S-RELEASES", "no-such-source"}},
              {"intervalMinutes", 60}});
    report(false);
    feeds().clear_requests();
    auto forced = report(true);
    EXPECT_EQ(requests_for("/kubernetes/kubernetes/releases.atom"), 1u);
    EXPECT_EQ(requests_for("/feed.xml"), 0u);
    EXPECT_EQ(status_of(forced, "k8s-blog")["enabled"], false);
    // No other general source has a fixture, so with the blog disabled the general list is empty.
    EXPECT_TRUE(forced["general"].empty());

    // With every built-in disabled and no custom sources, a forced report sends no request.
    set_news({{"custom", Json::array()}, {"disabled", builtin_ids()}, {"intervalMinutes", 60}});
    feeds().clear_requests();
    auto none = report(true);
    EXPECT_EQ(feeds().requests()["items"].size(), 0u);
    // A disabled source keeps its cache entry.
    EXPECT_EQ(status_of(none, "k8s-releases")["items"], 5);
}

TEST_F(NewsCommands, AtMostFourFeedsAreReadAtOnce) {
    Json custom = Json::array();
    Json routes = Json::object();
    // Seven sources each answer after 300 ms, so a limit on parallel reads shows as overlapping
    // spans.
    for (int i = 0; i < 7; ++i) {
        auto path = "/slow/" + std::to_string(i) + ".rss";
        routes[path] = {{"file", "kubernetes-blog.rss"}, {"delayMs", 300}};
        custom.push_back(custom_source("slow-" + std::to_string(i), feeds().url(path)));
    }
    feeds().add_routes(routes);
    only_custom(custom);
    feeds().clear_requests();
    auto result = report(true);
    auto log = feeds().requests()["items"];
    ASSERT_EQ(log.size(), 7u);
    // The most reads open at one moment: from arrival to the start of the answer, a span the
    // client's read covers whole.
    std::size_t most = 0;
    // For each request this counts the requests that had started by its start and were not yet
    // answered, itself included. The largest count is the most reads open at once.
    for (const auto& a : log) {
        std::size_t open = 0;
        for (const auto& b : log)
            if (b["startedMs"] <= a["startedMs"] && b["answeredMs"] > a["startedMs"])
                ++open;
        most = std::max(most, open);
    }
    EXPECT_EQ(most, 4u);
    // The seventh source is still read after the first four finish and yields its three items.
    EXPECT_EQ(status_of(result, "slow-6")["items"], 3);
    // The same entries in two sources are two items.
    EXPECT_EQ(result["general"].size(), 21u);
}

TEST_F(NewsCommands, HostileFeedsAreRefusedWithTheirReasonsAndGoodOnesStay) {
    auto dir = velor::test::make_temp_dir("velor-news-big");
    // The filler sits in an XML comment so the file stays a valid feed. big.size() grows to the
    // base length, plus max_feed_bytes minus the base minus 3, plus 3 for "-->", which is exactly
    // max_feed_bytes.
    std::string big = "<rss><channel><item><title>Big</title><guid>big</guid></item></channel>"
                      "</rss><!--";
    big += std::string(max_feed_bytes - big.size() - 3, 'x') + "-->";
    ASSERT_EQ(big.size(), max_feed_bytes);
    std::ofstream(dir + "/exact.rss", std::ios::binary) << big;
    // One byte more than the bound, sent chunked so no length is declared and the bound must be
    // hit while reading.
    std::ofstream(dir + "/over.rss", std::ios::binary) << big << "\n";
    feeds().add_routes({
        {"/good.json", {{"file", "project-news.json"}}},
        {"/laughs.xml", {{"file", "billion-laughs.xml"}}},
        {"/huge-declared.xml", {{"bytes", 50 << 20}, {"withLength", true}}},
        {"/huge-chunked.xml", {{"bytes", 50 << 20}}},
        {"/exact.rss", {{"file", dir + "/exact.rss"}, {"raw", true}}},
        {"/over.rss", {{"file", dir + "/over.rss"}, {"raw", true}, {"chunked", true}}},
        {"/stalls.xml", {{"hang", true}}},
        {"/stalls-in-body.xml", {{"file", "kubernetes-blog.rss"}, {"stallAfter", 100}}},
        {"/to-http.xml", {{"redirect", "http://127.0.0.1:1/feed.xml"}}},
        {"/html.rss", {{"file", "html-laden.rss"}}},
        {"/dates.rss", {{"file", "invalid-date.rss"}}},
        {"/teapot", {{"status", 429}, {"body", "slow down"}}},
        {"/odd-status", {{"status", 591}, {"body", ""}}},
        // Codes some servers use that have no standard phrase.
        {"/odd-known-status", {{"status", 599}, {"body", ""}}},
        {"/bandwidth", {{"status", 509}, {"body", ""}}},
        {"/rss091.rss",
         {{"body",
           "<?xml version=\"1.0\"?>\n<!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS "
           "0.91//EN\" \"http://my.netscape.com/publish/formats/rss-0.91.dtd\">\n<rss "
           "version=\"0.91\"><channel><title>Old</title><link>https://old.example/</link>"
           "<item><title>Kept &amp; read</title><link>https://old.example/1</link></item>"
           "<item><title>Second</title><link>https://old.example/2</link></item>"
           "</channel></rss>\n"}}},
        {"/not-a-feed", {{"body", "<html><body>hello</body></html>"}}},
    });
    Json custom = Json::array();
    for (const char* name :
         {"good.json", "laughs.xml", "huge-declared.xml", "huge-chunked.xml", "exact.rss",
          "over.rss", "stalls.xml", "stalls-in-body.xml", "to-http.xml", "html.rss", "dates.rss",
          "teapot", "odd-status", "odd-known-status", "bandwidth", "rss091.rss", "not-a-feed"}) {
        std::string id(name);
        // Ids follow the route names with '.' replaced by '-', for example "good.json" becomes
        // "good-json".
        std::replace(id.begin(), id.end(), '.', '-');
        custom.push_back(custom_source(id, feeds().url(std::string("/") + name)));
    }
    only_custom(custom);
    // The stalled feeds end at the client's bound, not at a real 20 seconds.
    set_client_timeout(std::chrono::milliseconds(1500));
    auto result = report(true);

    auto error_of = [&](const std::string& id) { return status_of(result, id)["error"]; };
    EXPECT_EQ(error_of("good-json"), nullptr);
    EXPECT_EQ(status_of(result, "good-json")["items"], 3);
    // The declaration is read past and its entities never expanded: they stay as written.
    EXPECT_EQ(error_of("laughs-xml"), nullptr);
    EXPECT_EQ(status_of(result, "laughs-xml")["items"], 1);
    for (const auto& item : result["general"])
        if (item["sourceId"] == "laughs-xml") {
            EXPECT_EQ(item["title"], "&lol9;");
            // The summary must not contain text the entity declarations would have pulled in.
            EXPECT_EQ(item["summary"].dump().find("root:"), std::string::npos) << item;
        }
    EXPECT_EQ(error_of("rss091-rss"), nullptr);
    EXPECT_EQ(status_of(result, "rss091-rss")["items"], 2);
    // The bound is applied whether the size is declared up front or only found while reading
    // chunks.
    EXPECT_EQ(error_of("huge-declared-xml"), "larger than 5 MB");
    EXPECT_EQ(error_of("huge-chunked-xml"), "larger than 5 MB");
    EXPECT_EQ(error_of("exact-rss"), nullptr);
    EXPECT_EQ(error_of("over-rss"), "larger than 5 MB");
    EXPECT_TRUE(error_of("stalls-xml").get<std::string>().starts_with("not reachable: "))
        << error_of("stalls-xml");
    // A server that never answers and one that stops mid-body give different error prefixes.
    EXPECT_TRUE(error_of("stalls-in-body-xml").get<std::string>().starts_with("download failed: "))
        << error_of("stalls-in-body-xml");
    // A redirect to plain http is not followed, and the error reports the redirect status.
    EXPECT_EQ(error_of("to-http-xml"), "the server answered 301 Moved Permanently");
    EXPECT_EQ(error_of("teapot"), "the server answered 429 Too Many Requests");
    // A code with no standard phrase is shown as "<unknown status code>".
    EXPECT_EQ(error_of("odd-status"), "the server answered 591 <unknown status code>");
    EXPECT_EQ(error_of("odd-known-status"), "the server answered 599 <unknown status code>");
    EXPECT_EQ(error_of("bandwidth"), "the server answered 509 <unknown status code>");
    EXPECT_TRUE(error_of("not-a-feed").get<std::string>().starts_with("not a feed: "));
    EXPECT_EQ(status_of(result, "html-rss")["items"], 1);
    EXPECT_EQ(status_of(result, "dates-rss")["items"], 3);

    // Undated items of a first read are marked read; so is the 200-day-old dated one.
    std::size_t undated_read = 0;
    for (const auto& item : result["general"])
        if (item["sourceId"] == "dates-rss" && item["published"].is_null() && item["read"] == true)
            ++undated_read;
    EXPECT_EQ(undated_read, 2u);
    // The whole summary is compared, so any change in how html-laden.rss loses its markup or keeps
    // its entities shows here.
    for (const auto& item : result["general"])
        if (item["sourceId"] == "html-rss")
            EXPECT_EQ(item["summary"], "alert(\"x\") p{color:red} Hello World &mdash; "
                                       "<b>escaped</b> &#8217;quoted'");
}

TEST_F(NewsCommands, FailedReadKeepsTheLastItemsUntilTheNextSuccess) {
    feeds().add_routes({{"/flaky.rss", {{"file", "kubernetes-blog.rss"}}}});
    only_custom(Json::array({custom_source("flaky", feeds().url("/flaky.rss"))}));
    auto good = report(true);
    auto fetched = status_of(good, "flaky")["fetched"];
    feeds().add_routes({{"/flaky.rss", {{"status", 500}, {"body", "down"}}}});
    // Five minutes later, so a fetched time from this failed attempt would differ from the first
    // one.
    clock_.advance(std::chrono::minutes(5));
    auto bad = report(true);
    EXPECT_EQ(status_of(bad, "flaky")["error"], "the server answered 500 Internal Server Error");
    EXPECT_EQ(status_of(bad, "flaky")["items"], 3);
    // The failed read keeps the earlier items and fetched time, and only sets the error.
    EXPECT_EQ(status_of(bad, "flaky")["fetched"], fetched);
    EXPECT_EQ(bad["general"], good["general"]);
    // Tried just now, so not due without force.
    feeds().add_routes({{"/flaky.rss", {{"file", "kubernetes-blog.rss"}}}});
    feeds().clear_requests();
    // The forced failure counts as an attempt, so five minutes later the source is not due.
    report(false);
    EXPECT_EQ(feeds().requests()["items"].size(), 0u);
    auto mended = report(true);
    EXPECT_EQ(status_of(mended, "flaky")["error"], nullptr);
}

TEST_F(NewsCommands, CustomSourceLeavesTheCacheWhenRemoved) {
    feeds().add_routes({{"/gone.json", {{"file", "project-news.json"}}}});
    only_custom(Json::array({custom_source("gone", feeds().url("/gone.json"))}));
    EXPECT_EQ(status_of(report(true), "gone")["items"], 3);
    // With no custom sources left and every built-in disabled, nothing is read.
    only_custom(Json::array());
    report(true); // reads nothing: every source is disabled, so the cache stays
    auto cache = harness_.folders().velor_local() / "news" / "cache.json";
    EXPECT_NE(slurp(cache).find("\"gone\""), std::string::npos);
    // Re-enabling the built-ins (all but rke2) makes the report read again, and the removed
    // source's entry is then dropped from the cache.
    set_news(
        {{"custom", Json::array()}, {"disabled", Json::array({"rke2"})}, {"intervalMinutes", 60}});
    report(true);
    EXPECT_EQ(slurp(cache).find("\"gone\""), std::string::npos);
}

TEST_F(NewsCommands, CustomSourceMayNotTakeABuiltInId) {
    auto record = value("preferences_get", Json::object());
    record["news"]["custom"] = Json::array({custom_source("k8s-blog", feeds().url("/x"))});
    // The preferences are refused when stored, before any report runs.
    auto refused = failure("preferences_set", {{"preferences", record}});
    EXPECT_EQ(refused["code"], "invalid_input");
    EXPECT_EQ(refused["message"], "A news source id is not valid.");
}

TEST_F(NewsCommands, ProxySettingThatIsNoAddressFailsTheReportAndKeepsTheCache) {
    // Without a client factory the store builds its client from the process-wide proxy setting.
    store().update_settings([](NewsSettings& s) { s.client = nullptr; });
    net::set_current_proxy("http://bad host:1");
    auto refused = failure("news_report", {{"force", true}});
    // The proxy is reset straight after the call because it is process-wide and would reach later
    // tests.
    net::set_current_proxy(std::nullopt);
    EXPECT_EQ(refused["code"], "invalid_input");
    EXPECT_EQ(refused["message"], "The proxy address is not valid.");
    EXPECT_FALSE(fs::exists(harness_.folders().velor_local() / "news" / "cache.json"));
}

TEST_F(NewsCommands, EveryNewsCommandPassesTheSignedInGate) {
    // Each command is called with otherwise valid arguments, so the refusal comes from the sign-in
    // gate.
    velor::test::sign_out();
    for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
             {"news_report", {{"force", true}}},
             {"news_cluster", {{"id", "any"}}},
             {"news_mark_read", {{"ids", Json::array()}}},
             {"news_open", {{"id", "0123456789abcdef01234567"}}}}) {
        auto refused = failure(name, args);
        EXPECT_EQ(refused["code"], "unauthorized") << name;
        EXPECT_EQ(refused["message"], "Sign in to Velor first.") << name;
    }
    EXPECT_EQ(feeds().requests()["items"].size(), 0u);
    // A call without "force" is rejected, a different result kind from the failures above.
    EXPECT_EQ(harness_.call("news_report", Json::object()).kind, Kind::rejected);
}

TEST(ReadSource, OnlyHttpsAddressesAreRead) {
    runtime::Runtime rt(2);
    auto client = net::HttpClient::build({}).value();
    // The scheme check is case-sensitive, so an upper-case "HTTPS" is refused like plain http,
    // before any network use.
    for (const char* url : {"HTTPS://example.org/feed", "http://example.org/feed"}) {
        auto read = velor::test::run_async(rt, read_source(client, {"s", "S", url, true, {}}));
        EXPECT_EQ(read.error, "only https sources are read") << url;
    }
}

// With tried at 1000 and an interval of 3600: at 4599 the source is not due and at 4600 it is. A
// disabled source is never due even when forced. A source with no cache entry is always due. A
// time before the last try, as when the clock is set back, is not due.
TEST(SourceDue, DisabledNeverForcedAlwaysMissingAlwaysElseByInterval) {
    NewsCache cache;
    cache["s"].tried = 1000;
    ListedSource on{{"s", "S", "https://x", true, {}}, false, true};
    ListedSource off = on;
    off.enabled = false;
    ListedSource fresh{{"t", "T", "https://x", true, {}}, false, true};
    EXPECT_FALSE(source_due(true, cache, 3600, off, 0));
    EXPECT_TRUE(source_due(true, cache, 3600, on, 1000));
    EXPECT_TRUE(source_due(false, cache, 3600, fresh, 0));
    EXPECT_FALSE(source_due(false, cache, 3600, on, 4599));
    EXPECT_TRUE(source_due(false, cache, 3600, on, 4600));
    EXPECT_FALSE(source_due(false, cache, 3600, on, 10)); // clock set back
    // The interval in minutes is kept within bounds: 5 minutes becomes one hour, and 1440 minutes
    // gives 86400 seconds.
    EXPECT_EQ(refresh_interval_secs({{}, {}, 5}), 3600u);
    EXPECT_EQ(refresh_interval_secs({{}, {}, 1440}), 86400u);
}

TEST(FirstRead, MarksItemsOf15DaysOrUndatedButNotNewerOnes) {
    NewsContent content;
    const std::uint64_t now = 1'717'243'200;
    auto at = [&](std::uint64_t seconds_ago) {
        return common::format_rfc3339({static_cast<std::int64_t>(now - seconds_ago), 0},
                                      common::FractionDigits::none, common::UtcSuffix::offset);
    };
    // Item a is exactly 15 days old, b one second younger, c undated and d dated now.
    SourceRead read{"s",
                    {{"a", "A", std::nullopt, at(15 * 86400), ""},
                     {"b", "B", std::nullopt, at(15 * 86400 - 1), ""},
                     {"c", "C", std::nullopt, std::nullopt, ""},
                     {"d", "D", std::nullopt, at(0) /* now */, ""}},
                    std::nullopt};
    SourceRead failed{"s", {}, "not reachable: x"};
    // A failed read leaves the source unread, so the next successful read still counts as its
    // first.
    apply_source_read(content, failed, now); // an earlier failure does not count as a read
    apply_source_read(content, read, now);
    EXPECT_EQ(content.read, (std::set<std::string>{"a", "c"}));
    content.read.clear();
    // A second successful read marks nothing but still moves the fetched time.
    apply_source_read(content, read, now + 10);
    EXPECT_TRUE(content.read.empty());
    EXPECT_EQ(content.cache["s"].fetched, now + 10);
}

} // namespace
} // namespace velor::news::test
