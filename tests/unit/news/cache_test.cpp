// The news files: their compact forms, the strict reading that makes a file damaged, the load
// once per process, and writes through a temporary file that keep a damaged file aside.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "news/store.hpp"
#include "runtime/runtime.hpp"
#include "support/net_peers.hpp"
#include "support/run_async.hpp"
#include "unit/news/news_fixtures.hpp"

namespace velor::news {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

const std::string one_entry =
    R"({"k8s-blog":{"fetched":10,"tried":12,"error":null,"items":[{"id":"0123456789abcdef01234567",)"
    R"("title":"T\"1\u00e9","link":null,"published":"2024-01-01T00:00:00+00:00","summary":""}]}})";

TEST(NewsCacheFile, WritesCompactlyInTheDeclaredKeyOrder) {
    NewsCache cache;
    cache["k8s-blog"] = {
        10,
        12,
        std::nullopt,
        {{"0123456789abcdef01234567", "T\"1é", std::nullopt, "2024-01-01T00:00:00+00:00", ""}}};
    auto text = write_news_cache(cache);
    EXPECT_EQ(text, R"({"k8s-blog":{"fetched":10,"tried":12,"error":null,"items":[{"id":)"
                    R"("0123456789abcdef01234567","title":"T\"1é","link":null,)"
                    R"("published":"2024-01-01T00:00:00+00:00","summary":""}]}})");
    EXPECT_EQ(parse_news_cache(text).value(), cache);
    EXPECT_EQ(parse_news_cache(one_entry).value(), cache);
    EXPECT_EQ(write_news_cache({}), "{}");
    EXPECT_EQ(write_read_marks({}), "[]");
    EXPECT_EQ(write_read_marks({"b", "a"}), R"(["a","b"])");
}

TEST(NewsCacheFile, MissingOptionalMembersAndExtraMembersLoad) {
    auto cache = parse_news_cache(
        R"( {"s":{"fetched":0,"tried":1,"items":[{"id":"x","title":"t","summary":"s","extra":[1]}],)"
        R"("more":{"a":1}}} )");
    ASSERT_TRUE(cache.ok()) << cache.reason();
    EXPECT_EQ(cache->at("s").error, std::nullopt);
    EXPECT_EQ(cache->at("s").items[0].link, std::nullopt);
    EXPECT_EQ(cache->at("s").items[0].published, std::nullopt);
}

TEST(NewsCacheFile, AnyBadEntryMakesTheWholeFileDamaged) {
    for (const char* text : {
             R"({"s":{"fetched":-1,"tried":1,"items":[]}})",
             R"({"s":{"fetched":1.5,"tried":1,"items":[]}})",
             R"({"s":{"fetched":1,"tried":"1","items":[]}})",
             R"({"s":{"fetched":1,"tried":1}})",
             R"({"s":{"fetched":1,"tried":1,"items":[{"id":"x","title":"t"}]}})",
             R"({"s":{"fetched":1,"fetched":1,"tried":1,"items":[]}})",
             R"({"s":{"fetched":1,"tried":1,"items":[]}} {})",
             R"({"s":{"fetched":1,"tried":1,"items":[]}}x)",
             R"({"s":{"fetched":1,"tried":1,"error":5,"items":[]}})",
             R"([])",
         })
        EXPECT_FALSE(parse_news_cache(text).ok()) << text;
}

TEST(NewsReadMarksFile, AnArrayOfStringsWithDuplicatesCollapsed) {
    EXPECT_EQ(parse_read_marks(R"(["a","a","b"])").value(), (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(parse_read_marks(R"({"a":1})").ok());
    EXPECT_FALSE(parse_read_marks(R"(["a",1])").ok());
}

class NewsStoreFiles : public ::testing::Test {
protected:
    fs::path root_ = velor::test::make_temp_dir("velor-news-files");
    fs::path cache_ = root_ / "local" / "Velor" / "news" / "cache.json";
    fs::path marks_ = root_ / "roaming" / "Velor" / "news-read.json";
    NewsStore store_{cache_, marks_};
    runtime::Runtime rt_{2};

    NewsContent load() {
        return velor::test::run_async(
            rt_, [](NewsStore& store, runtime::Runtime& rt) -> boost::asio::awaitable<NewsContent> {
                auto content = co_await store.lock();
                co_await load_news_cache(store, *content, rt.blocking_pool());
                co_return *content;
            }(store_, rt_));
    }
    Status save_both() {
        return velor::test::run_async(
            rt_, [](NewsStore& store, runtime::Runtime& rt) -> boost::asio::awaitable<Status> {
                auto content = co_await store.lock();
                co_await load_news_cache(store, *content, rt.blocking_pool());
                VELOR_CO_CHECK(co_await save_news_cache(store, *content, rt.blocking_pool()));
                co_return co_await save_read_marks(store, *content, rt.blocking_pool());
            }(store_, rt_));
    }
};

TEST_F(NewsStoreFiles, FirstStartReadsNothingAndWritesNothing) {
    auto content = load();
    EXPECT_TRUE(content.loaded);
    EXPECT_TRUE(content.cache.empty());
    EXPECT_FALSE(content.cache_known);
    EXPECT_FALSE(fs::exists(cache_));
    EXPECT_FALSE(fs::exists(marks_));
}

TEST_F(NewsStoreFiles, DamagedCacheIsKeptAsideAndTheMarksStillLoad) {
    put(cache_, one_entry + "{}");
    put(marks_, R"(["0123456789abcdef01234567"])");
    auto content = load();
    EXPECT_TRUE(content.cache.empty());
    EXPECT_FALSE(content.cache_known);
    EXPECT_EQ(content.read.size(), 1u);
    // Mended meanwhile: not read again in this process.
    put(cache_, one_entry);
    EXPECT_TRUE(load().cache.empty());

    put(cache_, one_entry + "{}");
    ASSERT_TRUE(save_both().ok());
    EXPECT_EQ(test::slurp(cache_), "{}");
    EXPECT_EQ(test::slurp(fs::path(cache_.string() + ".damaged")), one_entry + "{}");
    EXPECT_EQ(test::slurp(marks_), R"(["0123456789abcdef01234567"])");
    EXPECT_FALSE(fs::exists(fs::path(marks_.string() + ".damaged")));
    EXPECT_FALSE(fs::exists(fs::path(cache_.string() + ".tmp")));
}

TEST_F(NewsStoreFiles, DamagedMarksAreKeptAside) {
    put(marks_, R"({"not":"marks"})");
    EXPECT_TRUE(load().read.empty());
    ASSERT_TRUE(save_both().ok());
    EXPECT_EQ(test::slurp(marks_), "[]");
    EXPECT_EQ(test::slurp(fs::path(marks_.string() + ".damaged")), R"({"not":"marks"})");
}

TEST_F(NewsStoreFiles, GoodFilesLoadAndAFolderThatCannotBeMadeIsAnIoError) {
    put(cache_, one_entry);
    auto content = load();
    EXPECT_TRUE(content.cache_known);
    EXPECT_EQ(content.cache.at("k8s-blog").items.size(), 1u);

    put(root_ / "blocked", "a file where a folder should be");
    NewsStore blocked(root_ / "blocked" / "news" / "cache.json", root_ / "blocked" / "read.json");
    auto failed = velor::test::run_async(
        rt_, [](NewsStore& store, runtime::Runtime& rt) -> boost::asio::awaitable<Status> {
            auto content = co_await store.lock();
            co_await load_news_cache(store, *content, rt.blocking_pool());
            co_return co_await save_news_cache(store, *content, rt.blocking_pool());
        }(blocked, rt_));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), ErrorCode::io);
    EXPECT_EQ(failed.error().message(), "A file could not be read or written.");
}

} // namespace
} // namespace velor::news
