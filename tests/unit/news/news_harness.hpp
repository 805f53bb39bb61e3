// The news commands through the dispatcher of the program's set-up, with the built-in feeds
// pointed at the local feed server (test CA, short time-outs) and a clock the test moves.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/shared_client.hpp"
#include "news/store.hpp"
#include "support/app/test_shell.hpp"
#include "support/feeds.hpp"
#include "support/net_peers.hpp"
#include "unit/clusters/signed_in.hpp"

namespace velor::news::test {

using Json = nlohmann::json;
using Kind = CallResult::Kind;

// Created on first use and shared by every test in the process, never destroyed. Routes and the
// request log therefore carry over between tests, which is why SetUp resets both.
inline velor::test::FeedServer& feeds() {
    static velor::test::FeedServer* server =
        new velor::test::FeedServer(velor::test::FeedServer::start());
    return *server;
}

// The fixtures at the paths of the built-in sources that have them; the others answer 404.
inline Json builtin_routes() {
    // Paths of the built-in sources once their hosts are replaced by the server base. All three
    // sites point at the same server, so the path alone picks the file.
    return {{"/kubernetes/kubernetes/releases.atom", {{"file", "kubernetes-releases.atom"}}},
            {"/docs/reference/issues-security/official-cve-feed/feed.xml",
             {{"file", "official-cve-feed.xml"}}},
            {"/cert-manager/cert-manager/releases.atom", {{"file", "cert-manager-releases.atom"}}},
            {"/feed.xml", {{"file", "kubernetes-blog.rss"}}}};
}

// The eighteen built-in ids in table order. Passing them as "disabled" switches every built-in
// source off.
inline const std::vector<std::string>& builtin_ids() {
    static const std::vector<std::string> ids{
        "k8s-releases", "k8s-cve",    "rke2",    "rancher", "ingress-nginx", "cert-manager",
        "argo-cd",      "containerd", "coredns", "calico",  "cilium",        "prometheus-charts",
        "grafana",      "loki",       "etcd",    "helm",    "k8s-blog",      "cncf-blog"};
    return ids;
}

class NewsCommands : public ::testing::Test {
protected:
    // Sign-in comes first because every news command is refused when signed out. Routes and the
    // log are reset because earlier tests add routes and leave requests behind.
    void SetUp() override {
        velor::test::sign_in();
        feeds().set_routes(builtin_routes());
        feeds().clear_requests();
        set_client_timeout(std::chrono::seconds(5));
        // The store keeps a pointer to clock_, so the clock the test advances is the one the due
        // rule reads.
        store().update_settings([&](NewsSettings& settings) {
            auto base = feeds().url("");
            settings.sites = {base, base, base};
            settings.clock = &clock_;
        });
    }
    void TearDown() override { velor::test::sign_out(); }

    NewsStore& store() { return *harness_.app().state<NewsStore>(); }

    // The client trusts the test CA and follows only https redirects. ASSERT needs this method to
    // return void.
    void set_client_timeout(std::chrono::milliseconds total) {
        net::ClientSettings settings;
        settings.total_timeout = total;
        settings.redirects = net::https_only_redirects;
        settings.tls.ca_pem = velor::test::test_certs().ca_pem;
        auto client = net::HttpClient::build(std::move(settings));
        ASSERT_TRUE(client.ok());
        // The built client is copied into the factory, and each call hands back a copy of it.
        store().update_settings([client = client.value()](NewsSettings& s) {
            s.client = [client] { return Result<net::HttpClient>(client); };
        });
    }

    CallResult call(std::string_view name, Json args) {
        return harness_.call(name, std::move(args), std::chrono::seconds(60));
    }
    // Returns null JSON when the call did not resolve, so later checks fail instead of parsing an
    // error text.
    Json value(std::string_view name, Json args) {
        auto result = call(name, std::move(args));
        EXPECT_EQ(result.kind, Kind::resolved) << name << ": " << result.text;
        return result.kind == Kind::resolved ? Json::parse(result.text) : Json();
    }
    Json report(bool force) { return value("news_report", {{"force", force}}); }
    // Returns the parsed error object, with its code and message, of a call expected to fail.
    Json failure(std::string_view name, Json args) {
        auto result = call(name, std::move(args));
        EXPECT_EQ(result.kind, Kind::failed) << name << ": " << result.text;
        return Json::parse(result.text);
    }

    // Saves the news preferences through preferences_set.
    void set_news(Json news) {
        // Read, change and write back, so the other preference fields keep their values.
        auto record = value("preferences_get", Json::object());
        record["news"] = std::move(news);
        value("preferences_set", {{"preferences", record}});
    }
    // Only these custom sources, every built-in one switched off.
    void only_custom(Json custom) {
        set_news(
            {{"custom", std::move(custom)}, {"disabled", builtin_ids()}, {"intervalMinutes", 60}});
    }
    // Builds the custom-source object preferences_set accepts, named after its id.
    static Json custom_source(const std::string& id, const std::string& url, bool general = true,
                              Json components = Json::array()) {
        return {{"id", id},
                {"name", id + " feed"},
                {"url", url},
                {"general", general},
                {"components", std::move(components)}};
    }

    // Throws when the id is missing, so a source absent from the report fails the test.
    static const Json& status_of(const Json& report, const std::string& id) {
        for (const auto& status : report.at("sources"))
            if (status["source"]["id"] == id)
                return status;
        throw std::runtime_error("no source " + id);
    }

    // Starts at the real time and moves only when a test advances it.
    runtime::ManualClock clock_{std::chrono::system_clock::now()};
    velor::test::CommandHarness harness_;
};

} // namespace velor::news::test
