// A watcher's list in pages: the next page is asked for as soon as the page being read has
// named it, and the items still come out once each, in order, whatever arrives first.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/watch.hpp"
#include "watch_test.hpp"

namespace velor::kube {
namespace {

using namespace watch_testing;

WatchResource templates_in(const std::string& ns) {
    WatchResource resource;
    resource.version = "v1";
    resource.kind = "PodTemplate";
    resource.plural = "podtemplates";
    resource.namespace_ = ns;
    return resource;
}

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
    ASSERT_EQ(next_event(*watcher).kind, WatchEventKind::InitApply);
    // One item of the first page taken: the second page is on its way already.
    EXPECT_TRUE(eventually([&] { return count_list_requests(path) == 2; }));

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
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_FALSE(lists[0]["query"].contains("continue"));
    EXPECT_TRUE(lists[1]["query"].contains("continue"));
    EXPECT_TRUE(lists[2]["query"].contains("continue"));
}

} // namespace
} // namespace velor::kube
