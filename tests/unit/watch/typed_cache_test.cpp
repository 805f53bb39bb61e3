// Typed caches: the store fills from a shared-watch subscription, readers see no half-built
// list, objects of the wrong kind are skipped without a word, and errors keep the content.
#include "kube/typed_cache.hpp"
#include "watch_test.hpp"

namespace velor::kube {
namespace {

using namespace watch_testing;

const TypedCacheKind template_kind{12, "PodTemplate", "", "v1", "podtemplates", true};

// Drives one co_await of next() to completion on the test runtime, so each call pulls exactly one
// item from the cache's subscription. Unlike next_event in watch_test.hpp it has no time-out, so a
// missing item hangs the test.
CacheItem next_item(TypedCache<WatchedObject>& cache) {
    return run_async([](TypedCache<WatchedObject>& c) -> boost::asio::awaitable<CacheItem> {
        co_return co_await c.next();
    }(cache));
}

// Builds an event by hand for apply(), which skips the subscription entirely. With the default
// null object, out.object stays empty, as the Init, InitDone and Error events below need.
SharedWatchEvent event(WatchEventKind kind, const Json& object = nullptr) {
    SharedWatchEvent out;
    out.kind = kind;
    if (!object.is_null())
        out.object = std::make_shared<const WatchedObject>(object, false);
    return out;
}

// Record names in the order list() gives them. The expectations below rely on that order, for
// example "a" before "b".
std::vector<std::string> names(const StoreReader<WatchedObject>& reader) {
    std::vector<std::string> out;
    for (const auto& record : reader.list())
        out.emplace_back(record->name());
    return out;
}

// A list of two objects arrives as four items: Init, one InitApply per object, then InitDone.
// Until InitDone the reader stays empty and not ready, so no half-built list is ever visible.
TEST(TypedCache, FillsTheStoreOnlyWhenTheListIsCompleteThenFollowsChanges) {
    sim().admin("DELETE", "/faults");
    sim().seed(Json::array({podtemplate("tc", "a", "1"), podtemplate("tc", "b", "1")}));
    runtime::ManualClock clock;
    auto registry = make_registry(clock);
    auto client = admin_client();
    // Joins namespace "tc", which holds just the two seeded templates, and fills a fresh
    // StoreWriter that the reader below shares.
    TypedCache<WatchedObject> cache(join(registry, client, typed_cache_target(template_kind),
                                         {"tc"}),
                                    StoreWriter<WatchedObject>(), template_kind.slot,
                                    kind_checked_parser(template_kind));
    auto reader = cache.reader();

    for (int i = 0; i < 3; ++i) { // Init and the two listed objects
        // Each item before InitDone carries an ok list_completed that is false. An error there
        // would instead hold the failure, which is why ok() is asserted before dereferencing.
        CacheItem item = next_item(cache);
        EXPECT_EQ(item.slot, 12u);
        ASSERT_TRUE(item.list_completed.ok());
        EXPECT_FALSE(*item.list_completed);
        EXPECT_EQ(reader.size(), 0u);
        EXPECT_FALSE(reader.is_ready());
    }
    // Only the InitDone item reports list_completed as true, and the store becomes ready at that
    // same step.
    CacheItem done = next_item(cache);
    ASSERT_TRUE(done.list_completed.ok());
    EXPECT_TRUE(*done.list_completed);
    EXPECT_TRUE(reader.is_ready());
    // Once the store is ready, wait_ready has to return at once; if it waited for a later event,
    // run_async would block here.
    EXPECT_TRUE(run_async([](StoreReader<WatchedObject> r) -> boost::asio::awaitable<bool> {
        co_await r.wait_ready();
        co_return true;
    }(reader)));
    EXPECT_EQ(names(reader), (std::vector<std::string>{"a", "b"}));
    ASSERT_NE(reader.get({"tc", "a"}), nullptr);
    EXPECT_EQ(value_of(reader.get({"tc", "a"})->view().to_json()), "1");

    // After the list, a single change arrives as one item with list_completed false. It lands in
    // the store right away, so the value reads "2" with no InitDone in between.
    sim().seed(podtemplate("tc", "a", "2"));
    CacheItem changed = next_item(cache);
    EXPECT_FALSE(*changed.list_completed);
    EXPECT_EQ(value_of(reader.get({"tc", "a"})->view().to_json()), "2");
    // The delete in the simulator comes through as one item, after which only "a" is left.
    remove_podtemplate("tc", "b");
    next_item(cache);
    EXPECT_EQ(names(reader), (std::vector<std::string>{"a"}));
}

TEST(TypedCache, RelistsSwapWholeSkipsMisfitsAndKeepsContentOnErrors) {
    sim().admin("DELETE", "/faults");
    runtime::ManualClock clock;
    auto registry = make_registry(clock);
    auto client = admin_client();
    // Joins a namespace this test puts nothing in. Every event below is fed by hand through
    // apply(), which returns an optional item.
    TypedCache<WatchedObject> cache(join(registry, client, typed_cache_target(template_kind),
                                         {"tc-none"}),
                                    StoreWriter<WatchedObject>(), template_kind.slot,
                                    kind_checked_parser(template_kind));
    auto reader = cache.reader();
    auto cm = [](const std::string& name) { return podtemplate("tc", name, "1"); };

    // A first full list (Init, one InitApply, InitDone) leaves the store holding only "old".
    cache.apply(event(WatchEventKind::Init));
    cache.apply(event(WatchEventKind::InitApply, cm("old")));
    cache.apply(event(WatchEventKind::InitDone));
    EXPECT_EQ(names(reader), (std::vector<std::string>{"old"}));

    // A relist: readers keep the previous set until it is complete.
    cache.apply(event(WatchEventKind::Init));
    // During a relist, listed objects are held aside rather than written, so the store still shows
    // the previous set.
    cache.apply(event(WatchEventKind::InitApply, cm("new")));
    EXPECT_EQ(names(reader), (std::vector<std::string>{"old"}));
    // InitDone swaps the held set in whole. "old" is dropped rather than merged, so the store ends
    // up holding only "new".
    auto done = cache.apply(event(WatchEventKind::InitDone));
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done->list_completed);
    EXPECT_EQ(names(reader), (std::vector<std::string>{"new"}));

    // Objects that do not fit give no item and leave the store alone.
    Json wrong_kind = cm("misfit");
    // There are three misfits: the wrong kind, the wrong apiVersion, and a name that is a number
    // instead of a string. For each one the kind-checked parser yields nothing, so apply returns
    // an empty result.
    wrong_kind["kind"] = "Secret";
    Json wrong_version = cm("misfit");
    wrong_version["apiVersion"] = "v2";
    Json nameless = cm("misfit");
    nameless["metadata"]["name"] = 7;
    for (const auto& misfit : {wrong_kind, wrong_version, nameless})
        EXPECT_FALSE(cache.apply(event(WatchEventKind::Apply, misfit))) << misfit.dump();
    EXPECT_EQ(names(reader), (std::vector<std::string>{"new"}));

    // An Error event still yields an item, but its list_completed holds the error (here forbidden)
    // instead of a bool, and the stored set is left as it was.
    SharedWatchEvent failed = event(WatchEventKind::Error);
    failed.error = AppError(ErrorCode::forbidden, "no");
    auto reported = cache.apply(failed);
    ASSERT_TRUE(reported);
    ASSERT_FALSE(reported->list_completed.ok());
    EXPECT_EQ(reported->list_completed.error().code(), ErrorCode::forbidden);
    EXPECT_EQ(names(reader), (std::vector<std::string>{"new"}));

    // A delete of an unknown object changes nothing.
    cache.apply(event(WatchEventKind::Delete, cm("never")));
    EXPECT_EQ(names(reader), (std::vector<std::string>{"new"}));
}

// What a reader that keeps its own copy is told: the keys changed since its generation with
// their records as they are now, or every record once a relist or a long absence came between.
TEST(StoreJournal, TellsWhatChangedSinceAGeneration) {
    // The writer and reader share one journal. Each change that alters the set raises the
    // generation, and changes_since(g) reports each touched key once, with its latest record or
    // null for removed.
    StoreWriter<std::string> writer;
    auto reader = writer.reader();
    // described prints each key's name with its value, or "gone" for a null record, in key order.
    // It adds the prefix "whole:" when the answer is a full set rather than a difference.
    auto record = [](const char* text) { return std::make_shared<const std::string>(text); };
    auto described = [](const StoreChanges<std::string>& changes) {
        std::string out = changes.whole ? "whole:" : "";
        for (const auto& [key, value] : changes.records)
            out += key.name + "=" + (value ? *value : "gone") + " ";
        return out;
    };
    // An empty writer has nothing to report, even since generation 0.
    EXPECT_EQ(described(reader.changes_since(0)), "");

    writer.apply({"ns", "b"}, record("1"));
    writer.apply({"ns", "a"}, record("1"));
    // seen is taken after b=1 and a=1. The later calls write b=2, add c, and then remove c, so
    // only b and c are reported: b with its latest value and c as gone. "a" is left out because it
    // was untouched since seen.
    std::uint64_t seen = reader.generation();
    writer.apply({"ns", "b"}, record("2"));
    writer.apply({"ns", "c"}, record("1"));
    writer.remove({"ns", "c"});
    writer.remove({"ns", "never"}); // no change, no journal entry
    auto changes = reader.changes_since(seen);
    EXPECT_EQ(described(changes), "b=2 c=gone ");
    // The answer carries the current generation. Passing it back yields nothing, which is how a
    // reader steps from one answer to the next.
    EXPECT_EQ(changes.generation, reader.generation());
    EXPECT_EQ(described(reader.changes_since(changes.generation)), "");
    // From generation 0 every key ever touched is listed, including the removed c, because the
    // journal still reaches back that far.
    EXPECT_EQ(described(reader.changes_since(0)), "a=1 b=2 c=gone ");

    // A relist swaps the set in whole: readers from before it get every record.
    std::uint64_t before_relist = reader.generation();
    // A relist replaces the set. A reader from before it gets "whole:" with just d; a and b are
    // not listed as gone, only absent, so the reader must drop its own copy.
    writer.begin_list();
    writer.add_listed({"ns", "d"}, record("1"));
    writer.finish_list();
    EXPECT_EQ(described(reader.changes_since(before_relist)), "whole:d=1 ");
    writer.apply({"ns", "d"}, record("2"));
    // The single apply raised the generation by one, so generation()-1 is just after finish_list.
    // From there only the d=2 difference is reported, not the whole set.
    std::uint64_t after_relist = reader.generation() - 1;
    EXPECT_EQ(described(reader.changes_since(after_relist)), "d=2 ");

    // The journal is bounded: a reader left far behind gets every record.
    for (int i = 0; i < 2000; ++i)
        writer.apply({"ns", "d"}, record("3"));
    // After 2000 further applies, after_relist has fallen out of the bounded journal, so the
    // answer is whole with d's current record. A generation only five back is still covered and
    // comes as a plain difference.
    EXPECT_EQ(described(reader.changes_since(after_relist)), "whole:d=3 ");
    EXPECT_EQ(described(reader.changes_since(reader.generation() - 5)), "d=3 ");
}

TEST(StoreWatch, MetadataOnlyObjectsAreStoredWithTheirIdentityAlone) {
    sim().admin("DELETE", "/faults");
    Json cm = configmap("meta", "a", "secret-ish value");
    cm["metadata"]["labels"] = {{"app", "x"}};
    cm["metadata"]["annotations"] = {{"note", "y"}};
    sim().seed(cm);
    sim().clear_requests();
    runtime::ManualClock clock;
    WatchResource resource{"", "v1", "ConfigMap", "configmaps", std::string("meta"), true};
    // The retry delay is one second for every attempt number, and any waiting runs on the manual
    // clock.
    ResilientWatch watch(admin_client(), resource, WatchConfig{}, "ConfigMap",
                         [](std::uint32_t) { return runtime::Duration(std::chrono::seconds(1)); },
                         clock);
    // The parser keeps only each object's identity. The checks below show that labels, annotations
    // and data are gone, and that exactly name, namespace, uid and resourceVersion remain in
    // metadata.
    StoreWatch<nlohmann::json> store(std::move(watch), StoreWriter<nlohmann::json>(), 12,
                                     [](nlohmann::json object) {
                                         return std::make_shared<const nlohmann::json>(
                                             reduce_to_identity(object));
                                     });
    auto reader = store.reader();
    auto next = [&store] {
        return run_async([](StoreWatch<nlohmann::json>& s) -> boost::asio::awaitable<CacheItem> {
            co_return co_await s.next();
        }(store));
    };
    // Pulls items until the first list is complete, failing on any error item along the way.
    while (!reader.is_ready())
        ASSERT_TRUE(next().list_completed.ok());
    auto stored = reader.get({"meta", "a"});
    ASSERT_NE(stored, nullptr);
    const Json& metadata = stored->at("metadata");
    EXPECT_EQ(metadata.size(), 4u) << stored->dump();
    for (const char* member : {"name", "namespace", "uid", "resourceVersion"})
        EXPECT_TRUE(metadata.contains(member)) << member;
    EXPECT_FALSE(stored->contains("data"));
    // The data value must not survive anywhere in the stored JSON, not merely be missing from
    // "data".
    EXPECT_EQ(stored->dump().find("secret-ish"), std::string::npos);
    // Both the list and the watch asked for metadata only.
    for (auto& request : requests_to("/api/v1/namespaces/meta/configmaps"))
        EXPECT_NE(request["headers"].value("accept", "").find("as=PartialObjectMetadata"),
                  std::string::npos)
            << request.dump();

    // A delete after the list arrives as one ok item and removes the identity record from the
    // store.
    remove_configmap("meta", "a");
    CacheItem deleted = next();
    ASSERT_TRUE(deleted.list_completed.ok());
    EXPECT_EQ(reader.get({"meta", "a"}), nullptr);
}

} // namespace
} // namespace velor::kube
