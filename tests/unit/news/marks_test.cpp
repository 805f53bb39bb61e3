// news_mark_read and news_open through the dispatcher: the id form, the 1000-id limit, stale
// marks, the link rules, the opener, and marks kept while the cache is unknown.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "unit/news/news_fixtures.hpp"
#include "unit/news/news_harness.hpp"

namespace velor::news::test {
namespace {

namespace fs = std::filesystem;

class NewsMarks : public NewsCommands {
protected:
    void SetUp() override {
        NewsCommands::SetUp();
        // Serves the project-news.json fixture at /team.json for every test in this group.
        feeds().add_routes({{"/team.json", {{"file", "project-news.json"}}}});
    }
    // The three items of the team feed, newest first: fresh with a link, 20 days old with a
    // link, undated without one.
    Json team_items() {
        // Makes the team feed the only custom source and takes the "general" section of
        // `report(true)`; later tests rely on this call to fill the cache.
        only_custom(Json::array({custom_source("team", feeds().url("/team.json"))}));
        auto items = report(true)["general"];
        EXPECT_EQ(items.size(), 3u);
        return items;
    }
    Json marks_on_disk() {
        // Marks are stored as a JSON array of item ids in news-read.json under the roaming folder.
        return Json::parse(slurp(harness_.folders().velor_roaming() / "news-read.json"));
    }
    Json read_flags() {
        Json flags = Json::array();
        // Returns the `read` flag of each general item, in report order.
        auto current = report(false);
        for (const auto& item : current["general"])
            flags.push_back(item["read"]);
        return flags;
    }
    fs::path cache_file() { return harness_.folders().velor_local() / "news" / "cache.json"; }
};

TEST_F(NewsMarks, MarkReadTakesOnlyItemIdsOfCachedItems) {
    auto items = team_items();
    // Only the fresh item starts unread; the older and undated team items already report as read.
    EXPECT_EQ(read_flags(), Json::array({false, true, true}));
    std::string fresh = items[0]["id"];
    std::string upper = fresh;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only the exact 24-character lower-case id of a cached item takes effect. The upper-case
    // copy, an unknown hex id, a non-id, and ids one character short or long are ignored without
    // failing the call, which resolves to null.
    auto result = call("news_mark_read", {{"ids",
                                           {fresh, upper, "0123456789abcdef01234567", "not-an-id",
                                            fresh.substr(0, 23), fresh + "0"}}});
    ASSERT_EQ(result.kind, Kind::resolved) << result.text;
    EXPECT_EQ(result.text, "null");
    EXPECT_EQ(read_flags(), Json::array({true, true, true}));
    auto marks = marks_on_disk();
    EXPECT_EQ(marks.size(), 3u) << marks.dump(); // the unknown and upper-case ids are dropped
}

TEST_F(NewsMarks, OnlyTheFirst1000EntriesCount) {
    auto items = team_items();
    // The real id is the 1001st entry, so it is ignored. After the first junk entry is erased it
    // becomes the 1000th and is marked. Junk entries never fail the call.
    std::vector<std::string> ids(1000, "junk");
    ids.push_back(items[0]["id"]);
    value("news_mark_read", {{"ids", ids}});
    EXPECT_EQ(read_flags()[0], false);
    ids.erase(ids.begin());
    value("news_mark_read", {{"ids", ids}});
    EXPECT_EQ(read_flags()[0], true);
}

TEST_F(NewsMarks, OpenMarksTheItemThenOpensItsSecureLink) {
    auto items = team_items();
    // Opening marks the item read and passes its https link to the shell opener.
    auto opened = call("news_open", {{"id", items[0]["id"]}});
    ASSERT_EQ(opened.kind, Kind::resolved) << opened.text;
    EXPECT_EQ(opened.text, "null");
    EXPECT_EQ(harness_.shell().opened(),
              std::vector<std::string>{"https://platform.example.org/2024/maintenance-window"});
    EXPECT_EQ(read_flags()[0], true);

    // The undated item has no link and the id is unknown, but both get the same `not_found`
    // refusal, and the opener is not called again.
    for (const std::string& id :
         {items[2]["id"].get<std::string>(), std::string("0123456789abcdef01234567")}) {
        auto refused = failure("news_open", {{"id", id}});
        EXPECT_EQ(refused["code"], "not_found");
        EXPECT_EQ(refused["message"], "This news item has no link.");
    }
    EXPECT_EQ(harness_.shell().opened().size(), 1u);
}

TEST_F(NewsMarks, FailedOpenerIsTheBrowserErrorAndTheItemStaysMarked) {
    auto items = team_items();
    // The opener's failure text becomes `detail` under an `io` code. The item stays read, so
    // marking happens before opening; the failing opener is reset right after the call.
    harness_.shell().fail_opener("no browser here");
    auto refused = failure("news_open", {{"id", items[0]["id"]}});
    harness_.shell().fail_opener(std::nullopt);
    EXPECT_EQ(refused["code"], "io");
    EXPECT_EQ(refused["message"], "The browser could not be opened.");
    EXPECT_EQ(refused["detail"], "no browser here");
    EXPECT_EQ(read_flags()[0], true);
}

TEST_F(NewsMarks, LinksThatAreNotSecureAreNotOpened) {
    // Written before the first news command, so the store loads it.
    fs::create_directories(cache_file().parent_path());
    // An "http:" link and an upper-case "HTTPS:" link both count as no link. Since no marks file
    // appears, a refused open marks nothing.
    std::ofstream(cache_file())
        << R"({"team":{"fetched":1,"tried":1,"error":null,"items":[)"
           R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaa","title":"a","link":"http://x.example.org/","published":null,"summary":""},)"
           R"({"id":"bbbbbbbbbbbbbbbbbbbbbbbb","title":"b","link":"HTTPS://x.example.org/","published":null,"summary":""}]}})";
    for (const char* id : {"aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb"}) {
        auto refused = failure("news_open", {{"id", id}});
        EXPECT_EQ(refused["message"], "This news item has no link.");
    }
    EXPECT_TRUE(harness_.shell().opened().empty());
    EXPECT_FALSE(fs::exists(harness_.folders().velor_roaming() / "news-read.json"));
}

TEST_F(NewsMarks, MarksOutliveADamagedCacheAndAReplacedSource) {
    fs::create_directories(cache_file().parent_path());
    // The cache file is broken JSON, and a marks file already holds an id that cannot be checked.
    std::ofstream(cache_file()) << "{\"team\": [oops";
    auto marks = harness_.folders().velor_roaming() / "news-read.json";
    fs::create_directories(marks.parent_path());
    std::ofstream(marks) << R"(["cccccccccccccccccccccccc"])";
    // The cache is unknown: marking keeps the marks it cannot check.
    value("news_mark_read", {{"ids", {"dddddddddddddddddddddddd"}}});
    EXPECT_EQ(marks_on_disk(),
              Json::array({"cccccccccccccccccccccccc", "dddddddddddddddddddddddd"}));
    EXPECT_EQ(slurp(cache_file()), "{\"team\": [oops");
    // Once a report has filled the cache, stale marks go at the next marking; the damaged file
    // was kept aside.
    team_items();
    EXPECT_EQ(slurp(fs::path(cache_file().string() + ".damaged")), "{\"team\": [oops");
    value("news_mark_read", {{"ids", Json::array()}});
    EXPECT_EQ(marks_on_disk().size(), 2u) << marks_on_disk().dump();
}

TEST_F(NewsMarks, AFailedReadAfterALostCacheKeepsTheMarksItCannotCheck) {
    auto marks = harness_.folders().velor_roaming() / "news-read.json";
    fs::create_directories(marks.parent_path());
    std::ofstream(marks) << R"(["cccccccccccccccccccccccc","dddddddddddddddddddddddd"])";
    // The second source answers 503 with an empty body, so not every source has been read and
    // marks are not pruned.
    feeds().add_routes({{"/down.json", {{"status", 503}, {"body", ""}}}});
    only_custom(Json::array({custom_source("team", feeds().url("/team.json")),
                             custom_source("down", feeds().url("/down.json"))}));
    report(true);
    value("news_mark_read", {{"ids", Json::array()}});
    auto kept = marks_on_disk();
    EXPECT_NE(std::find(kept.begin(), kept.end(), "cccccccccccccccccccccccc"), kept.end()) << kept;
    EXPECT_NE(std::find(kept.begin(), kept.end(), "dddddddddddddddddddddddd"), kept.end()) << kept;

    // Once every source has been read, marks of items no source holds go.
    feeds().add_routes({{"/down.json", {{"file", "project-news.json"}}}});
    report(true);
    value("news_mark_read", {{"ids", Json::array()}});
    auto pruned = marks_on_disk();
    EXPECT_EQ(std::find(pruned.begin(), pruned.end(), "cccccccccccccccccccccccc"), pruned.end())
        << pruned;
}

// cache.json is a map of source ids: one given twice counts once, with its later entry.
TEST_F(NewsMarks, ASourceIdTwiceInTheCacheFileTakesTheLaterEntry) {
    fs::create_directories(cache_file().parent_path());
    // Both entries use the key "team". Only the second one's item can be opened, and since no
    // `.damaged` file appears, the repeated key is not treated as damage.
    std::ofstream(cache_file())
        << R"({"team":{"fetched":1,"tried":1,"error":null,"items":[)"
           R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaa","title":"a","link":"https://x.example.org/a","published":null,"summary":""}]},)"
           R"("team":{"fetched":2,"tried":2,"error":null,"items":[)"
           R"({"id":"bbbbbbbbbbbbbbbbbbbbbbbb","title":"b","link":"https://x.example.org/b","published":null,"summary":""}]}})";
    auto refused = failure("news_open", {{"id", "aaaaaaaaaaaaaaaaaaaaaaaa"}});
    EXPECT_EQ(refused["message"], "This news item has no link.");
    auto opened = call("news_open", {{"id", "bbbbbbbbbbbbbbbbbbbbbbbb"}});
    ASSERT_EQ(opened.kind, Kind::resolved) << opened.text;
    EXPECT_EQ(harness_.shell().opened(), std::vector<std::string>{"https://x.example.org/b"});
    EXPECT_FALSE(fs::exists(cache_file().string() + ".damaged"));
}

} // namespace
} // namespace velor::news::test
