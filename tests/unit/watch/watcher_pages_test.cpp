// A watcher's list in pages: the next page is asked for as soon as the page being read has
// named it, and the items still come out once each, in order, whatever arrives first. A
// watcher of compact objects reads the same objects as one that builds trees.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/sanitize.hpp"
#include "kube/shared.hpp"
#include "kube/watch.hpp"
#include "watch_test.hpp"

namespace velor::kube {
namespace {

using namespace watch_testing;

// Pod templates in one namespace at version v1. The group and every other member keep their
// defaults.
WatchResource templates_in(const std::string& ns) {
    WatchResource resource;
    resource.version = "v1";
    resource.kind = "PodTemplate";
    resource.plural = "podtemplates";
    resource.namespace_ = ns;
    return resource;
}

// Pulls one item from the watcher. A WatcherFailure fails the test with its message and returns an
// empty event, so the caller's kind check then fails instead of the test crashing.
WatcherEvent next_event(Watcher& watcher) {
    auto item = run_async(watcher.next());
    auto* event = std::get_if<WatcherEvent>(&item);
    if (!event) {
        ADD_FAILURE() << "the watcher failed: "
                      << std::get<WatcherFailure>(item).failure.message;
        return {};
    }
    return std::move(*event);
}

// Five templates with a page size of 2 take three list requests (pages of 2, 2 and 1). The first
// request has no continue token and the other two each carry one.
TEST(WatcherPages, TheNextPageIsAskedForWhileThePageBeforeItIsStillBeingRead) {
    const auto ns = fresh_namespace("pages");
    Json objects = Json::array();
    for (int i = 0; i < 5; ++i)
        objects.push_back(podtemplate(ns, "t" + std::to_string(i), "1"));
    sim().seed(objects);
    const std::string path = "/api/v1/namespaces/" + ns + "/podtemplates";

    WatchConfig config;
    config.page_size = 2;
    auto watcher = std::make_unique<Watcher>(admin_client(), templates_in(ns), config);
    ASSERT_EQ(next_event(*watcher).kind, WatchEventKind::Init);
    // Only Init and the first item (t0) have been taken at this point, yet the second page request
    // is awaited here. It must be sent once the first page named its continue token, not when the
    // first page runs out.
    ASSERT_EQ(next_event(*watcher).kind, WatchEventKind::InitApply);
    // One item of the first page taken: the second page is on its way already.
    EXPECT_TRUE(eventually([&] { return count_list_requests(path) == 2; }));

    // t0 was already consumed above, so the names start at t1. Across the page boundaries they
    // keep the seeded order, each exactly once.
    std::vector<std::string> names;
    for (;;) {
        auto event = next_event(*watcher);
        if (event.kind != WatchEventKind::InitApply) {
            EXPECT_EQ(event.kind, WatchEventKind::InitDone);
            break;
        }
        names.push_back(event.object["metadata"]["name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"t1", "t2", "t3", "t4"}));
    auto lists = requests_to(path);
    // Exactly three requests so far, and all three are lists: no watch request has been made yet.
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_FALSE(lists[0]["query"].contains("continue"));
    EXPECT_TRUE(lists[1]["query"].contains("continue"));
    EXPECT_TRUE(lists[2]["query"].contains("continue"));
}

// What leaves the backend of an event's object, whichever form the watcher read it in.
std::string sent_text(WatcherEvent& event) {
    // Init and InitDone carry no object, so only the kind name is compared.
    if (event.kind == WatchEventKind::Init || event.kind == WatchEventKind::InitDone)
        return std::string(watch_event_kind_name(event.kind));
    // A compact event is wrapped as it is, while a tree is moved into a WatchedObject. Either way
    // sanitized_text gives the text sent on, and an empty result is shown as "(dropped)".
    std::optional<WatchedObject> object;
    if (event.compact)
        object.emplace(std::move(*event.compact));
    else
        object.emplace(std::move(event.object), false);
    const auto text = object->sanitized_text();
    return std::string(watch_event_kind_name(event.kind)) + " " +
           std::string(text.value_or("(dropped)"));
}

// Two watchers read the same namespace with a page size of 2: one builds trees and one reads
// compact objects with stripped options. Each step pulls one event from both and requires the same
// sanitized text.
TEST(WatcherCompact, ReadsWhatTheTreeWatcherReadsWithoutTheStrippedMembers) {
    const auto ns = fresh_namespace("compact");
    Json one = podtemplate(ns, "one", "1");
    // The annotations include the last-applied annotation and a note holding newlines, quotes and
    // non-ASCII text, so both readers must escape such text identically.
    one["metadata"]["annotations"] = {
        {std::string(last_applied_annotation), "{\"big\":\"text\"}\n"},
        {"note", "line\nbreak \"quoted\" \u00e9\u2028"}};
    // Labels are written out of key order, so any difference in how the two forms order keys would
    // show up in the text.
    one["metadata"]["labels"] = {{"z", "last"}, {"a", "first"}};
    Json two = podtemplate(ns, "two", "2");
    two["metadata"]["annotations"] = {{std::string(last_applied_annotation), "{}"}};
    sim().seed(Json::array({one, two, podtemplate(ns, "three", "3")}));

    WatchConfig trees;
    trees.page_size = 2;
    WatchConfig compact = trees;
    compact.compact = stripped_parse_options();
    Watcher tree_watcher(admin_client(), templates_in(ns), trees);
    Watcher compact_watcher(admin_client(), templates_in(ns), compact);
    auto both_next = [&](const char* step) {
        SCOPED_TRACE(step);
        auto from_tree = next_event(tree_watcher);
        auto from_compact = next_event(compact_watcher);
        // A compact event must not also carry a tree object.
        EXPECT_FALSE(from_compact.compact.has_value() && !from_compact.object.is_null());
        const std::string tree_text = sent_text(from_tree);
        EXPECT_EQ(sent_text(from_compact), tree_text);
        return tree_text;
    };
    EXPECT_EQ(both_next("list"), "Init");
    std::vector<std::string> listed;
    for (int i = 0; i < 3; ++i)
        listed.push_back(both_next("list"));
    EXPECT_EQ(both_next("list"), "InitDone");
    ASSERT_EQ(listed.size(), 3u);
    // apiVersion and kind survive sanitizing, while managedFields and the last-applied annotation
    // are stripped in both forms.
    EXPECT_NE(listed[0].find(R"("apiVersion":"v1")"), std::string::npos) << listed[0];
    EXPECT_NE(listed[0].find(R"("kind":"PodTemplate")"), std::string::npos);
    for (const auto& text : listed) {
        EXPECT_EQ(text.find("managedFields"), std::string::npos) << text;
        EXPECT_EQ(text.find("last-applied"), std::string::npos) << text;
    }
    EXPECT_EQ(compact_watcher.resource_version(), tree_watcher.resource_version());

    // Reseeding "one" with a changed value comes through as a modification containing "changed".
    // Deleting "two" comes through as a "Delete " event, and afterwards both watchers still agree
    // on the resource version.
    one["template"]["metadata"]["labels"]["value"] = "changed";
    sim().seed(Json::array({one}));
    EXPECT_NE(both_next("modified").find("changed"), std::string::npos);
    remove_podtemplate(ns, "two");
    EXPECT_EQ(both_next("deleted").rfind("Delete ", 0), 0u);
    EXPECT_EQ(compact_watcher.resource_version(), tree_watcher.resource_version());
}

// An ERROR line's status is read whatever its shape: a malformed one fails the watch without a
// code (and is not thrown), a 410 makes the watcher list again. Both forms of watcher alike.
TEST(WatcherErrorLines, AStatusOfAnyShapeFailsTheWatchAndOnlyA410ListsAgain) {
    // The ERROR objects are a number, an array, a status whose code is text, and a proper 410
    // status. Only the numeric 410 gives a code; the text "410" gives code 0 but keeps its
    // message.
    const struct {
        Json object;
        int code;
        std::string message;
    } cases[] = {
        {5, 0, ""},
        {Json::array({1}), 0, ""},
        {{{"code", "410"}, {"message", "text code"}}, 0, "text code"},
        {{{"code", 410}, {"message", "too old"}}, 410, "too old"},
    };
    for (bool compact : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.object.dump() + (compact ? " compact" : " trees"));
            const auto ns = fresh_namespace("errors");
            // Each case gets a fresh namespace holding one template, so the list is always Init,
            // InitApply, InitDone.
            sim().seed(Json::array({podtemplate(ns, "one", "1")}));
            // The fault's "code" member is the HTTP status the simulator answers with; the
            // line's other members are the event.
            sim().fault({{"path", "/api/v1/namespaces/" + ns + "/podtemplates"},
                         {"query", {{"watch", "true"}}},
                         {"status", 200},
                         {"times", 1},
                         {"body", {{"code", 200}, {"type", "ERROR"}, {"object", c.object}}}});
            WatchConfig config;
            if (compact)
                config.compact = common::CompactParseOptions{};
            Watcher watcher(admin_client(), templates_in(ns), config);
            // The list itself is unaffected. The fault matches only watch requests, and only once,
            // so just the first watch gets the ERROR line.
            for (auto kind : {WatchEventKind::Init, WatchEventKind::InitApply,
                              WatchEventKind::InitDone})
                ASSERT_EQ(next_event(watcher).kind, kind);
            auto item = run_async(watcher.next());
            auto* failure = std::get_if<WatcherFailure>(&item);
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(failure->kind, WatcherFailureKind::watch_error_status);
            EXPECT_EQ(failure->failure.status_code(), c.code);
            // A status exists even for a malformed object, with an empty message whenever no
            // message could be read.
            ASSERT_TRUE(failure->failure.status);
            EXPECT_EQ(failure->failure.status->message, c.message);
            // A 410 lists again; any other error watches again from the same version.
            if (c.code != 410)
                sim().seed(Json::array({podtemplate(ns, "one", "2")}));
            // For codes other than 410, reseeding "one" gives a change that the renewed watch
            // reports as Apply. A 410 instead restarts with a list, whose first event is Init.
            const auto next = next_event(watcher).kind;
            EXPECT_EQ(next, c.code == 410 ? WatchEventKind::Init : WatchEventKind::Apply)
                << watch_event_kind_name(next);
        }
    }
}

// In a compact Secret, data values are blanked to empty strings and stringData is removed, while
// name and uid stay readable.
TEST(WatchedObject, ACompactSecretInAWatchOfAnotherKindIsBlanked) {
    const std::string text =
        R"({"apiVersion":"v1","data":{"password":"c2VjcmV0"},"kind":"Secret",)"
        R"("metadata":{"name":"s","uid":"u"},"stringData":{"token":"plain"}})";
    auto compact = common::CompactJson::parse(text);
    ASSERT_TRUE(compact.ok());
    WatchedObject watched(std::move(*compact));
    ASSERT_TRUE(watched.sanitized_text());
    EXPECT_EQ(*watched.sanitized_text(),
              R"({"apiVersion":"v1","data":{"password":""},"kind":"Secret",)"
              R"("metadata":{"name":"s","uid":"u"}})");
    // The object's view reads the blanked value too, not only the sanitized text.
    EXPECT_EQ(watched.view().find_path({"data", "password"}).string(), "");
    EXPECT_EQ(watched.uid(), "u");
}

// Identity members written with JSON escapes are read back as their unescaped values by name(),
// namespace_() and uid().
TEST(WatchedObject, AnIdentityWrittenWithEscapesReadsAsItsValue) {
    auto compact = common::CompactJson::parse(
        R"({"metadata":{"name":"tab\tname","namespace":"n\u0073","uid":"\"u\""}})");
    ASSERT_TRUE(compact.ok());
    WatchedObject watched(std::move(*compact));
    EXPECT_EQ(watched.name(), "tab\tname");
    EXPECT_EQ(watched.namespace_(), "ns");
    EXPECT_EQ(watched.uid(), "\"u\"");
}

} // namespace
} // namespace velor::kube
