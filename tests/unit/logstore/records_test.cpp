// Store records: reading and writing their JSON form, and the checks a record passes before it
// is saved or used.
#include <gtest/gtest.h>

#include "logstore/records.hpp"
#include "support/net_peers.hpp"

namespace velor::logstore {
namespace {

using Json = nlohmann::json;

// A central store object with kind and url; extra members are merged in and replace any member
// with the same name.
Json central(std::string kind, std::string url, Json extra = Json::object()) {
    Json store{{"kind", std::move(kind)}, {"url", std::move(url)}};
    store.update(extra);
    return store;
}

// On failure it returns an empty ClusterStores, so the caller can go on to its other checks.
ClusterStores read(const Json& value) {
    auto read = read_cluster_stores_json(value);
    EXPECT_TRUE(read.ok()) << value.dump() << ": " << (read.ok() ? "" : read.reason());
    return read.ok() ? *read : ClusterStores{};
}

// The message of the first failed check, or "" when the record passes.
std::string check(const Json& value) {
    auto stores = read(value);
    auto checked = validate_cluster_stores(stores);
    if (checked.ok())
        return "";
    // Every failed check here is expected to be invalid_input.
    EXPECT_EQ(checked.error().code(), ErrorCode::invalid_input);
    return checked.error().message();
}

TEST(StoreRecords, WrittenWithEveryMemberInOrder) {
    auto stores = read({{"logs", central("loki", "https://logs.example", {{"clusterLabel", {{"name", "cluster"}, {"value", "prod"}}}})},
                        {"found", {{"b/loki", Json::object()}, {"a/es", {{"auth", {{"kind", "basic"}, {"namespace", "a"}, {"name", "s"}, {"userKey", "u"}, {"passwordKey", "p"}}}}}}}});
    // Every member is written in a fixed order, defaults and nulls included, and found entries
    // come out sorted by key.
    EXPECT_EQ(write_cluster_stores(stores),
              R"({"logs":{"kind":"loki","url":"https://logs.example","useProxy":false,)"
              R"("options":{"auth":{"kind":"none"},"caPem":null,"caSecret":null,"insecure":false,"index":null,"tenant":null},)"
              R"("clusterLabel":{"name":"cluster","value":"prod"}},"metrics":null,"found":{)"
              R"("a/es":{"auth":{"kind":"basic","namespace":"a","name":"s","userKey":"u","passwordKey":"p"},"caPem":null,"caSecret":null,"insecure":false,"index":null,"tenant":null},)"
              R"("b/loki":{"auth":{"kind":"none"},"caPem":null,"caSecret":null,"insecure":false,"index":null,"tenant":null}}})");
    EXPECT_EQ(write_cluster_stores(ClusterStores{}), R"({"logs":null,"metrics":null,"found":{}})");
    // Reading the written form back gives an equal record.
    auto again = read(Json::parse(write_cluster_stores(stores)));
    EXPECT_EQ(again, stores);
}

TEST(StoreRecords, UnreadableDocuments) {
    // A missing kind, a wrong-case kind or auth kind, and auth without a kind are all refused. So
    // are a null options, useProxy, found, found entry or insecure, a non-boolean useProxy, and a
    // document that is not an object.
    const Json cases[] = {
        {{"logs", central("Loki", "https://a")}},
        {{"logs", {{"url", "https://a"}}}},
        {{"logs", central("loki", "https://a", {{"options", {{"auth", {{"kind", "Basic"}}}}}})}},
        {{"logs", central("loki", "https://a", {{"options", {{"auth", {{"namespace", "a"}}}}}})}},
        {{"logs", central("loki", "https://a", {{"options", nullptr}})}},
        {{"logs", central("loki", "https://a", {{"useProxy", nullptr}})}},
        {{"logs", central("loki", "https://a", {{"useProxy", "yes"}})}},
        {{"found", nullptr}},
        {{"found", {{"a/b", nullptr}}}},
        {{"found", {{"a/b", {{"insecure", nullptr}}}}}},
        Json::array(),
    };
    for (const auto& value : cases)
        EXPECT_FALSE(read_cluster_stores_json(value).ok()) << value.dump();
    // Unknown members are skipped; null optional members mean absent.
    auto stores = read({{"extra", 1}, {"logs", nullptr}, {"metrics", central("prometheus", "https://m", {{"x", true}, {"clusterLabel", nullptr}})}});
    EXPECT_FALSE(stores.logs);
    ASSERT_TRUE(stores.metrics);
    EXPECT_FALSE(stores.metrics->cluster_label);
}

TEST(StoreChecks, AddressesAreNormalised) {
    struct Case {
        std::string url, stored;
    };
    // White space is trimmed, scheme and host are lower-cased, the https default port 443 is
    // dropped and trailing slashes are removed. Other ports, an IPv6 literal in brackets and a
    // path are kept.
    const Case cases[] = {
        {"  HTTPS://Logs.Example.COM:443/loki/// ", "https://logs.example.com/loki"},
        {"https://logs.example.com", "https://logs.example.com"},
        {"http://localhost:3100/", "http://localhost:3100"},
        {"http://127.0.0.1:9200", "http://127.0.0.1:9200"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"https://10.0.0.5:9200", "https://10.0.0.5:9200"},
    };
    for (const auto& c : cases) {
        auto stores = read({{"logs", central("loki", c.url)}});
        ASSERT_TRUE(validate_cluster_stores(stores).ok()) << c.url;
        EXPECT_EQ(stores.logs->url, c.stored);
    }
}

TEST(StoreChecks, MessagesOfTheFirstBrokenRule) {
    std::string pem_block = test::test_certs().ca_pem;
    // 21 found stores exceed the limit, while 20 pass.
    Json found21 = Json::object();
    for (int i = 0; i < 21; ++i)
        found21["n/s" + std::to_string(i)] = Json::object();
    Json found20 = found21;
    found20.erase("n/s0");
    // opts puts an options object under the single found store ns/svc; basic builds a basic auth
    // with the given Secret keys.
    auto opts = [](Json options) { return Json{{"found", {{"ns/svc", std::move(options)}}}}; };
    auto basic = [](std::string user, std::string password) {
        return Json{{"kind", "basic"}, {"namespace", "ns"}, {"name", "creds"}, {"userKey", user}, {"passwordKey", password}};
    };
    struct Case {
        Json value;
        std::string message;
    };
    // Plain http is accepted only for localhost, so a private address is refused. The found key
    // splits at its first slash, so a/b/c gives service "b/c". The index allows 255 characters but
    // not 256, and a null tenant and an empty caPem pass. A cluster label name may start with @ or
    // _, but not a digit, and may not contain -. Its value may have 256 characters but not 257,
    // and no tab.
    const Case cases[] = {
        {{{"logs", central("prometheus", "nonsense")}}, "A log store is Loki, Elasticsearch or OpenSearch."},
        {{{"metrics", central("loki", "https://a")}}, "A metrics store speaks the Prometheus API."},
        {{{"logs", central("loki", "not a url")}}, "The store address is not a URL."},
        {{{"logs", central("loki", "http://192.168.1.4:3100")}}, "The store needs an https address."},
        {{{"logs", central("loki", "ftp://a")}}, "The store address must start with https://."},
        {{{"logs", central("loki", "https://user@a")}}, "Credentials belong in a Secret, not in the address."},
        {{{"logs", central("loki", "https://u:p@a")}}, "Credentials belong in a Secret, not in the address."},
        {{{"logs", central("loki", "https://a/?")}}, "The store address must not have a query or #fragment."},
        {{{"logs", central("loki", "https://a/#")}}, "The store address must not have a query or #fragment."},
        {{{"found", found21}}, "Too many stores."},
        {{{"found", found20}}, ""},
        {opts(Json::object()), ""},
        {{{"found", {{"noslash", Json::object()}}}}, "A found store is <namespace>/<service>."},
        {{{"found", {{"/svc", Json::object()}}}}, "Namespace \"\" is not a valid Kubernetes name."},
        {{{"found", {{"a/b/c", Json::object()}}}}, "Service \"b/c\" is not a valid Kubernetes name."},
        {{{"found", {{"Ns/svc", Json::object()}}}}, "Namespace \"Ns\" is not a valid Kubernetes name."},
        {opts({{"tenant", ""}}), "The tenant may use letters, digits, - _ . and |."},
        {opts({{"tenant", "a|b.c_d-e"}}), ""},
        {opts({{"tenant", nullptr}}), ""},
        {opts({{"index", ""}}), "The index pattern may use letters, digits, - _ . * , and :."},
        {opts({{"index", std::string(255, 'a')}}), ""},
        {opts({{"index", std::string(256, 'a')}}), "The index pattern may use letters, digits, - _ . * , and :."},
        {opts({{"index", "logs-*,app:x_y.z"}}), ""},
        {opts({{"caPem", ""}}), ""},
        {opts({{"caPem", pem_block}}), ""},
        {opts({{"caPem", std::string(262'145, 'a')}}), "The CA bundle is too large."},
        {opts({{"caPem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"}}), "The CA bundle is not valid PEM."},
        {opts({{"auth", basic("user", "pass.word")}}), ""},
        {opts({{"auth", basic("us er", "p")}}), "\"us er\" is not a valid Secret key."},
        {opts({{"auth", {{"kind", "bearer"}, {"namespace", "ns"}, {"name", "Creds"}, {"key", "k"}}}}), "Secret \"Creds\" is not a valid Kubernetes name."},
        {opts({{"caSecret", {{"namespace", "ns"}, {"name", "ca"}, {"key", ""}}}}), "\"\" is not a valid Secret key."},
        {{{"logs", central("loki", "https://a", {{"clusterLabel", {{"name", "@cluster"}, {"value", std::string(256, 'v')}}}})}}, ""},
        {{{"logs", central("loki", "https://a", {{"clusterLabel", {{"name", "_c.x"}, {"value", "v"}}}})}}, ""},
        {{{"logs", central("loki", "https://a", {{"clusterLabel", {{"name", "1c"}, {"value", "v"}}}})}}, "The cluster label is not a label or field name."},
        {{{"logs", central("loki", "https://a", {{"clusterLabel", {{"name", "c-x"}, {"value", "v"}}}})}}, "The cluster label is not a label or field name."},
        {{{"logs", central("loki", "https://a", {{"clusterLabel", {{"name", "c"}, {"value", std::string(257, 'v')}}}})}}, "Choose the value that names this cluster."},
        {{{"logs", central("loki", "https://a", {{"clusterLabel", {{"name", "c"}, {"value", "a\tb"}}}})}}, "Choose the value that names this cluster."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.value), c.message) << c.value.dump().substr(0, 200);
    // The http refusal also carries a hint stating the localhost rule.
    auto http = read({{"logs", central("loki", "http://10.1.1.1")}});
    auto refused = validate_cluster_stores(http);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().hint(), "Plain http is allowed only for localhost.");
}

TEST(StoreChecks, LogStoreKinds) {
    // Loki, Elasticsearch and OpenSearch map across; prometheus is refused with a message and no
    // hint.
    EXPECT_EQ(*log_store_kind(StoreKind::loki), LogStoreKind::loki);
    EXPECT_EQ(*log_store_kind(StoreKind::elasticsearch), LogStoreKind::elasticsearch);
    EXPECT_EQ(*log_store_kind(StoreKind::open_search), LogStoreKind::open_search);
    auto refused = log_store_kind(StoreKind::prometheus);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Not a log store.");
    EXPECT_FALSE(refused.error().hint());
}

} // namespace
} // namespace velor::logstore
