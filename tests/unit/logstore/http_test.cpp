// The store client against the log-store simulator: credentials from cluster Secrets, trust,
// pinned addresses, the answer cap and the errors named for the store.
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "logstore/http.hpp"
#include "support/net_peers.hpp"
#include "support/store_sim.hpp"
#include "unit/kube/kube_test.hpp"

namespace velor::logstore {
namespace {

using Json = nlohmann::json;
using kube::testing::run_async;
using namespace std::chrono_literals;

// Started on first use and kept in a function-local static, so every test in the binary shares one
// plain simulator. Because of that sharing, SetUp clears its faults and recorded requests before
// each test.
test::StoreSimulator& plain_es() {
    static auto sim = std::make_unique<test::StoreSimulator>(test::StoreSimulator::start("elasticsearch"));
    return *sim;
}
// The TLS simulator is started with true and shared the same way. The trust test shows the client
// refuses its certificate until a CA or insecure mode is given.
test::StoreSimulator& tls_loki() {
    static auto sim = std::make_unique<test::StoreSimulator>(test::StoreSimulator::start("loki", true));
    return *sim;
}

// Builds a Secret in namespace stores and base64-encodes each value, as Secret data requires. The
// raw values keep their trailing newlines and white space, so the cases can check how the client
// trims them.
Json secret(const std::string& name, std::map<std::string, std::string> data) {
    Json encoded = Json::object();
    for (const auto& [key, value] : data)
        encoded[key] = common::base64_encode(value);
    return {{"apiVersion", "v1"}, {"kind", "Secret"},
            {"metadata", {{"name", name}, {"namespace", "stores"}}}, {"data", encoded}};
}

class StoreClientTest : public ::testing::Test {
protected:
    // Seeds the cluster simulator once for the whole suite. The values cover edge cases: a token
    // with a trailing newline, a key holding only white space, a password containing a colon, and
    // a CA Secret holding the test CA in PEM form.
    static void SetUpTestSuite() {
        kube::testing::sim().seed(Json::array({
            {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "stores"}}}},
            secret("bearer", {{"token", "tok-123\n"}, {"blank", "  \n"}}),
            secret("basic", {{"user", "elastic"}, {"password", "pa:ss"}}),
            secret("apikey", {{"key", "KEY-SECRET-42"}}),
            secret("ca", {{"ca.crt", test::test_certs().ca_pem}}),
        }));
    }
    // Faults from an earlier test would otherwise break the next one. Only the plain simulator's
    // request log is cleared here, so last_request sees this test's traffic; the TLS test clears
    // its own log just before the request it inspects.
    void SetUp() override {
        plain_es().clear_faults();
        plain_es().clear_requests();
        tls_loki().clear_faults();
    }

    // EXPECT_TRUE is used because the ASSERT macros can only be used in functions returning void.
    kube::KubeClient cluster() {
        auto client = kube::testing::connect(kube::testing::make_kubeconfig(
            kube::testing::sim_cluster_body(), kube::testing::sim_admin_user_body()));
        EXPECT_TRUE(client.ok());
        return *client;
    }
    // Any credential or CA Secret is read from the cluster while the client is built, so Secret
    // errors surface here and not on the first request. The name defaults to Elasticsearch and is
    // the store name that appears in the error messages.
    Result<StoreClient> build(std::string url, StoreOptions options = {},
                              std::optional<PinnedAddress> pinned = std::nullopt,
                              std::string_view name = "Elasticsearch") {
        auto client = cluster();
        return run_async(build_store_client(&client, name, std::move(url), options, false, pinned));
    }
    // Joins path onto the client's base address with store_url and sends one request, waiting at
    // most timeout.
    Result<Json> get(const StoreClient& client, std::string path = "/", std::chrono::milliseconds timeout = 10s) {
        return run_async(send_store_request(store_url(client, path), timeout, client));
    }
    // The newest request the plain simulator recorded; the assertions read its header names in
    // lower case.
    Json last_request() { return plain_es().requests().back(); }
};

TEST_F(StoreClientTest, AuthorizationFromTheSecretOfEachKind) {
    struct Case {
        StoreAuth auth;
        std::string header;
    };
    // The token's trailing newline is dropped, and a key of only white space leaves nothing after
    // Bearer. Basic encodes user and password joined by one colon, so the colon inside the
    // password passes through as it is.
    const Case cases[] = {
        {BearerStoreAuth{"stores", "bearer", "token"}, "Bearer tok-123"},
        {BearerStoreAuth{"stores", "bearer", "blank"}, "Bearer "},
        {BasicStoreAuth{"stores", "basic", "user", "password"}, "Basic " + common::base64_encode("elastic:pa:ss")},
        {ApiKeyStoreAuth{"stores", "apikey", "key"}, "ApiKey KEY-SECRET-42"},
    };
    for (const auto& c : cases) {
        StoreOptions options;
        options.auth = c.auth;
        options.tenant = "team-a";
        auto client = build(plain_es().url(), options);
        ASSERT_TRUE(client.ok()) << client.error().serialize_compact();
        ASSERT_TRUE(get(*client).ok());
        auto headers = last_request()["headers"];
        // The wire drops white space at the end of a header value ("Bearer " arrives as "Bearer").
        auto sent = c.header;
        while (sent.ends_with(' '))
            sent.pop_back();
        EXPECT_EQ(headers["authorization"], sent);
        EXPECT_EQ(headers["x-scope-orgid"], "team-a");
        EXPECT_EQ(headers["user-agent"], "Velor/1.9.0");
    }
    // With default options no Authorization header is sent at all, not even an empty one.
    StoreOptions none;
    auto client = build(plain_es().url(), none);
    ASSERT_TRUE(get(*client).ok());
    EXPECT_FALSE(last_request()["headers"].contains("authorization"));
}

TEST_F(StoreClientTest, SecretFailuresNameTheSecret) {
    struct Case {
        StoreAuth auth;
        ErrorCode code;
        std::string message;
    };
    // Each failure is reported while building, as not_found. The message names the Secret as
    // namespace/name and, when the Secret exists, names the missing key.
    const Case cases[] = {
        {BearerStoreAuth{"stores", "missing", "token"}, ErrorCode::not_found, "Secret stores/missing was not found."},
        {BasicStoreAuth{"stores", "basic", "nouser", "password"}, ErrorCode::not_found, "Secret stores/basic has no key nouser."},
        {ApiKeyStoreAuth{"stores", "apikey", "other"}, ErrorCode::not_found, "Secret stores/apikey has no key other."},
    };
    for (const auto& c : cases) {
        StoreOptions options;
        options.auth = c.auth;
        auto client = build(plain_es().url(), options);
        ASSERT_FALSE(client.ok());
        EXPECT_EQ(client.error().code(), c.code);
        EXPECT_EQ(client.error().message(), c.message);
    }
}

TEST_F(StoreClientTest, StatusErrorsWithTheirReasons) {
    StoreOptions options;
    options.auth = ApiKeyStoreAuth{"stores", "apikey", "key"};
    auto client = build(plain_es().url(), options);
    ASSERT_TRUE(client.ok());
    struct Case {
        Json fault;
        ErrorCode code;
        std::string message;
        std::string detail;
    };
    // The text is 100 spaces and then 1900 x characters. The expected detail is exactly 400 x, so
    // leading white space is trimmed before the detail is cut to 400 characters.
    const std::string long_text = std::string(100, ' ') + std::string(1900, 'x');
    // 401 and 403 map to forbidden, 404 to not_found and 400 to invalid_input; 429 and 5xx map to
    // connection with the status in the message. The detail is error.reason or a plain error
    // string from a JSON body, otherwise the body text. Each occurrence of the API key in the
    // detail becomes [redacted].
    const Case cases[] = {
        {{{"status", 401}}, ErrorCode::forbidden, "Elasticsearch refused the credentials.", "simulated 401"},
        {{{"status", 403}}, ErrorCode::forbidden, "The Elasticsearch user may not read this.", "simulated 403"},
        {{{"status", 404}, {"body", R"({"error":{"reason":"outer only"}})"}}, ErrorCode::not_found, "Elasticsearch does not know this index or path.", "outer only"},
        {{{"status", 400}, {"body", R"({"error":"plain words"})"}}, ErrorCode::invalid_input, "Elasticsearch refused the query.", "plain words"},
        {{{"status", 429}}, ErrorCode::connection, "Elasticsearch answered with an error (429).", "simulated 429"},
        {{{"status", 500}, {"body", "upstream said KEY-SECRET-42 twice KEY-SECRET-42"}}, ErrorCode::connection,
         "Elasticsearch answered with an error (500).", "upstream said [redacted] twice [redacted]"},
        {{{"status", 502}, {"body", long_text}}, ErrorCode::connection, "Elasticsearch answered with an error (502).", std::string(400, 'x')},
    };
    for (const auto& c : cases) {
        plain_es().fault(c.fault);
        auto answer = get(*client);
        // Cleared before the assertions, so a failed case cannot leave its fault in place for the
        // next one.
        plain_es().clear_faults();
        ASSERT_FALSE(answer.ok()) << c.fault.dump();
        EXPECT_EQ(answer.error().code(), c.code);
        EXPECT_EQ(answer.error().message(), c.message);
        EXPECT_EQ(answer.error().detail().value_or(""), c.detail) << c.fault.dump();
    }
    EXPECT_TRUE(get(*client).ok()) << "the client stays usable";
}

TEST_F(StoreClientTest, AnswersThatAreNotUsable) {
    auto client = build(plain_es().url());
    ASSERT_TRUE(client.ok());
    struct Case {
        Json fault;
        std::string message;
    };
    // An empty 200 body and an HTML page both count as not understood, and one byte over the cap
    // is refused. A stall before the answer is a timeout, but a stall partway through the body is
    // reported as cut off. The 1500 ms timeout keeps the stall cases short.
    const Case cases[] = {
        {{{"status", 200}, {"body", ""}}, "Elasticsearch sent an answer Velor does not understand."},
        {{{"html", true}}, "Elasticsearch sent an answer Velor does not understand."},
        {{{"truncate", true}}, "The answer was cut off."},
        {{{"oversizeBytes", max_store_answer_bytes + 1}}, "The answer is too large."},
        {{{"stall", true}}, "Elasticsearch did not answer in time."},
        {{{"stallBody", true}}, "The answer was cut off."},
    };
    for (const auto& c : cases) {
        plain_es().fault(c.fault);
        auto answer = get(*client, "/", 1500ms);
        plain_es().clear_faults();
        ASSERT_FALSE(answer.ok()) << c.fault.dump();
        EXPECT_EQ(answer.error().message(), c.message) << c.fault.dump();
    }
    // A body of exactly max_store_answer_bytes is accepted, so the cap is inclusive.
    plain_es().fault({{"oversizeBytes", max_store_answer_bytes}});
    auto exact = get(*client);
    ASSERT_TRUE(exact.ok()) << exact.error().serialize_compact();
    EXPECT_EQ(*exact, Json::array());
}

TEST_F(StoreClientTest, TrustBesideTheSystemRootsAndPinnedAddresses) {
    // With no CA, no Secret and no insecure flag, the simulator's certificate is refused. The
    // result is a connection error naming the store.
    auto untrusted = build(tls_loki().url(), {}, std::nullopt, "Loki");
    auto refused = get(*untrusted, "/ready");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Velor does not trust Loki's certificate.");
    EXPECT_EQ(refused.error().code(), ErrorCode::connection);

    StoreOptions pem;
    pem.ca_pem = test::test_certs().ca_pem;
    StoreOptions from_secret;
    from_secret.ca_secret = SecretKeyRef{"stores", "ca", "ca.crt"};
    StoreOptions insecure;
    insecure.insecure = true;
    // Any one of the three is enough: an inline PEM, a CA read from a Secret key, or skipping
    // verification.
    for (const auto& options : {pem, from_secret, insecure}) {
        auto client = build(tls_loki().url(), options, std::nullopt, "Loki");
        ASSERT_TRUE(client.ok());
        auto labels = get(*client, "/loki/api/v1/labels");
        EXPECT_TRUE(labels.ok()) << labels.error().serialize_compact();
    }
    // The service's name in the address, the connection to 127.0.0.1.
    auto url = "https://alt.velor.test:" + std::to_string(tls_loki().port());
    // The pinned address sends the connection to the simulator. The URL's host name and port still
    // go into the Host header, as the check below shows.
    auto pinned = build(url, pem, PinnedAddress{"127.0.0.1", tls_loki().port()}, "Loki");
    ASSERT_TRUE(pinned.ok());
    tls_loki().clear_requests();
    ASSERT_TRUE(get(*pinned, "/loki/api/v1/labels").ok());
    EXPECT_EQ(tls_loki().requests().back()["headers"]["host"], "alt.velor.test:" + std::to_string(tls_loki().port()));

    StoreOptions bad_secret;
    bad_secret.ca_secret = SecretKeyRef{"stores", "apikey", "key"};
    // The apikey Secret's key holds text with no certificate block.
    auto bad = build(tls_loki().url(), bad_secret, std::nullopt, "Loki");
    ASSERT_TRUE(bad.ok()) << "text without a certificate block adds nothing";
}

TEST(StoreUrl, JoinsPathAndQuery) {
    // Slashes at the end of the base and at the start of the path collapse to one, and query pairs
    // keep their given order. Braces, =, quotes and spaces are percent-encoded, with space as %20.
    EXPECT_EQ(store_url("https://a/base//", "//loki/api/v1/labels", {{"start", "1"}, {"q", "{a=\"b c\"}"}}),
              "https://a/base/loki/api/v1/labels?start=1&q=%7Ba%3D%22b%20c%22%7D");
    EXPECT_EQ(store_url("https://a", "x"), "https://a/x");
}

} // namespace
} // namespace velor::logstore
