// Shared pieces of the watch tests: a runtime, one cluster simulator for the test program, a
// client of its admin user, and helpers that read events with a guard against a hang.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kube/client.hpp"
#include "kube/connect.hpp"
#include "kube/shared.hpp"
#include "kube/target.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/sim.hpp"
#include "unit/kube/kube_test.hpp"

namespace velor::kube::watch_testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// How long a test waits for something that should come at once before it fails.
constexpr auto guard = std::chrono::seconds(20);

// One runtime and one simulator per test program, shared with the cluster access tests.
using kube::testing::run_async;
using kube::testing::sim;
using kube::testing::test_runtime;

// Watches stay quiet for minutes: the client's read time-out is the watch pool's.
inline KubeClient admin_client() {
    return kube::testing::admin_client_of(sim(), kube::testing::fixed_env({}),
                                          std::chrono::seconds(300));
}

// Pod templates: a namespaced kind that nothing in the simulator makes by itself (unlike the
// ConfigMap every namespace gets), so a list holds exactly what a test put there.
inline WatchTarget templates() { return {"", "v1", "PodTemplate", "podtemplates", true}; }
inline WatchTarget configmaps() { return {"", "v1", "ConfigMap", "configmaps", true}; }
inline WatchTarget secrets() { return {"", "v1", "Secret", "secrets", true}; }
inline WatchTarget nodes() { return {"", "v1", "Node", "nodes", false}; }

inline Json configmap(const std::string& ns, const std::string& name, const std::string& value) {
    return Json{{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", name}, {"namespace", ns}}},
                {"data", {{"value", value}}}};
}

inline void remove_configmap(const std::string& ns, const std::string& name) {
    sim().admin("DELETE", "/objects",
                Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"namespace", ns}, {"name", name}});
}

inline Json podtemplate(const std::string& ns, const std::string& name, const std::string& value) {
    return Json{{"apiVersion", "v1"},
                {"kind", "PodTemplate"},
                {"metadata", {{"name", name}, {"namespace", ns}}},
                {"template", {{"metadata", {{"labels", {{"value", value}}}}}}}};
}

inline std::string value_of(const Json& template_object) {
    return template_object["template"]["metadata"]["labels"]["value"];
}

inline void remove_podtemplate(const std::string& ns, const std::string& name) {
    sim().admin("DELETE", "/objects", Json{{"apiVersion", "v1"}, {"kind", "PodTemplate"},
                                            {"namespace", ns}, {"name", name}});
}

// The API requests to `path` so far (list and watch alike).
inline std::vector<Json> requests_to(const std::string& path) {
    std::vector<Json> out;
    for (auto& request : sim().requests())
        if (request["path"] == path)
            out.push_back(request);
    return out;
}

inline std::size_t count_watch_requests(const std::string& path) {
    std::size_t n = 0;
    for (auto& request : requests_to(path))
        if (request["query"].value("watch", "") == "true")
            ++n;
    return n;
}

inline std::size_t count_list_requests(const std::string& path) {
    return requests_to(path).size() - count_watch_requests(path);
}

// Open watch streams of the simulator on one resource ("/configmaps", "apps/deployments").
// A namespace of its own on every run: the simulator outlives a repeated test.
inline std::string fresh_namespace(const std::string& base) {
    static int runs = 0;
    return base + "-" + std::to_string(++runs);
}

inline std::size_t open_watches(const std::string& resource) {
    std::size_t n = 0;
    Json open = sim().admin("GET", "/watches");
    for (auto& item : open["items"])
        if (item["resource"] == resource)
            ++n;
    return n;
}

// Polls `condition` until it holds or the guard time has passed.
template <class Fn> bool eventually(Fn condition) {
    auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// The next event, or nullopt when none came within `limit`.
inline std::optional<SharedWatchEvent> next_event(SharedWatchSubscription& subscription,
                                                  std::chrono::milliseconds limit = guard) {
    return run_async([](SharedWatchSubscription& s,
                        std::chrono::milliseconds l) -> boost::asio::awaitable<
                                                          std::optional<SharedWatchEvent>> {
        auto wait = s.next();
        co_return co_await runtime::with_timeout(std::move(wait), l, runtime::system_clock());
    }(subscription, limit));
}

// A short, readable form of an event: "0 InitApply a/one", "1 Init", "0 Error".
inline std::string brief(const SharedWatchEvent& event) {
    std::string out = std::to_string(event.stream) + " " +
                      std::string(watch_event_kind_name(event.kind));
    if (event.object)
        out += " " + std::string(event.object->namespace_()) + "/" + std::string(event.object->name());
    return out;
}

// Events up to and including the next one of `kind`; fails the test on a hang.
inline std::vector<SharedWatchEvent> events_until(SharedWatchSubscription& subscription,
                                                  WatchEventKind kind) {
    std::vector<SharedWatchEvent> out;
    for (;;) {
        auto event = next_event(subscription);
        if (!event) {
            ADD_FAILURE() << "no " << watch_event_kind_name(kind) << " event came";
            return out;
        }
        out.push_back(*event);
        if (event->kind == kind)
            return out;
    }
}

inline std::vector<std::string> briefs(const std::vector<SharedWatchEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
        out.push_back(brief(event));
    return out;
}

// A registry whose watches wait on `clock`.
inline SharedWatchRegistryRef make_registry(runtime::Clock& clock, std::size_t capacity = 4096) {
    static runtime::SeededRandom random(7);
    return std::make_shared<SharedWatchRegistry>(SharedWatchSettings{&clock, &random, capacity});
}

inline SharedWatchSubscription join(const SharedWatchRegistryRef& registry,
                                    const KubeClient& client, const WatchTarget& target,
                                    const std::vector<std::string>& namespaces) {
    return join_shared_watch(registry, test_runtime().executor(), "c1", client, target,
                             namespaces);
}

} // namespace velor::kube::watch_testing
