/*
 * Tests how the audit sink transport turns settings into requests and errors. It checks how an
 * auth kind and a target pick the Authorization header, and how HTTP statuses and network failures
 * become coded errors. The SinkTestCommand fixture runs test_sink on a coroutine runtime against a
 * fake HTTP server. Through it the tests cover which probe path each target requests, how scripted
 * answers, hangs, closed ports and bad URLs surface, and when a stored secret may be sent.
 * Settings and the secret live in a temporary folder and an in-memory store that the fixture's
 * AuditSink reads.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "audit/sink_settings.hpp"
#include "audit/sink_transport.hpp"
#include "audit_fixture.hpp"
#include "common/base64.hpp"
#include "platform/secret_store.hpp"
#include "support/net_peers.hpp"

namespace velor::audit {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using nlohmann::json;

// Builds an enabled Loki config with an empty second target field; with no auth given, no secret
// is ever put in a header.
SinkConfig loki(std::string url, SinkAuth auth = NoAuth{}) {
    return {true, LokiTarget{std::move(url), {}}, std::move(auth)};
}

// Builds an enabled Elasticsearch config whose second target field is fixed to "audit", so tests
// only vary the URL and auth.
SinkConfig elastic(std::string url, SinkAuth auth = NoAuth{}) {
    return {true, ElasticsearchTarget{std::move(url), "audit"}, std::move(auth)};
}

// Copies the found header value into an owned string, so it can be compared directly with the
// optional expected header of each case.
std::optional<std::string> authorization(const net::Request& request) {
    auto value = net::find_header(request.headers, "Authorization");
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

TEST(SinkTransport, AuthorizationHeaderPerAuthAndTarget) {
    struct Case {
        std::string name;
        SinkConfig config;
        std::optional<std::string> secret;
        std::optional<std::string> header;
    };
    // The "none" case passes a secret and still expects no header, so NoAuth ignores any secret. A
    // Basic credential joins user and secret with a colon and keeps further colons, e.g.
    // "user:pa:ss". An API key is sent as "ApiKey" to Elasticsearch and as "Bearer" to Loki.
    std::vector<Case> cases{
        {"none", loki("https://l"), "ignored", std::nullopt},
        {"basic", elastic("https://e", BasicAuth{"user"}), "pa:ss",
         "Basic " + common::base64_encode("user:pa:ss")},
        {"key to elasticsearch", elastic("https://e", ApiKeyAuth{}), "k1", "ApiKey k1"},
        {"key to loki", loki("https://l", ApiKeyAuth{}), "k2", "Bearer k2"},
    };
    for (const auto& c : cases) {
        auto request = apply_sink_auth(net::Request{}, c.config, c.secret);
        ASSERT_TRUE(request.ok()) << c.name;
        EXPECT_EQ(authorization(*request), c.header) << c.name;
    }
    // An auth kind that needs a secret but gets none fails with a keyring error instead of
    // building a request without the header.
    auto missing =
        apply_sink_auth(net::Request{}, elastic("https://e", ApiKeyAuth{}), std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), ErrorCode::keyring);
    EXPECT_EQ(missing.error().message(), "Enter the password or API key.");
}

TEST(SinkTransport, StatusSentences) {
    struct Case {
        int status;
        std::optional<ErrorCode> code;
        std::string message;
    };
    // 2xx, up to the 299 edge, passes. Only 401 and 403 count as a rejected credential. Every
    // other status, redirects such as 302 included, is a connection error. A code with no known
    // reason phrase, such as 432, is written as "<unknown status code>".
    std::vector<Case> cases{
        {200, std::nullopt, ""},
        {204, std::nullopt, ""},
        {299, std::nullopt, ""},
        {401, ErrorCode::unauthorized,
         "The audit sink rejected the credential (401 Unauthorized)."},
        {403, ErrorCode::unauthorized, "The audit sink rejected the credential (403 Forbidden)."},
        {404, ErrorCode::connection, "The audit sink answered 404 Not Found."},
        {503, ErrorCode::connection, "The audit sink answered 503 Service Unavailable."},
        {302, ErrorCode::connection, "The audit sink answered 302 Found."},
        {432, ErrorCode::connection, "The audit sink answered 432 <unknown status code>."},
    };
    for (const auto& c : cases) {
        auto status = check_sink_status(c.status);
        if (!c.code) {
            EXPECT_TRUE(status.ok()) << c.status;
            continue;
        }
        ASSERT_FALSE(status.ok()) << c.status;
        EXPECT_EQ(status.error().code(), *c.code);
        EXPECT_EQ(status.error().message(), c.message);
        // Status errors carry only code and message, with neither a hint nor a detail.
        EXPECT_FALSE(status.error().hint());
        EXPECT_FALSE(status.error().detail());
    }
}

TEST(SinkTransport, TransportFailures) {
    // A connection failure carrying a certificate verification message is reported as a TLS error
    // with a hint, not as a plain connection error.
    auto tls = classify_sink_error(
        net::NetError(net::FailureKind::connection, "certificate verify failed"));
    EXPECT_EQ(tls.code(), ErrorCode::tls);
    EXPECT_EQ(tls.message(), "The audit sink's TLS certificate was not accepted.");
    EXPECT_TRUE(tls.hint());
    auto timeout = classify_sink_error(net::NetError(net::FailureKind::timeout, "deadline passed"));
    EXPECT_EQ(timeout.code(), ErrorCode::timeout);
    EXPECT_EQ(timeout.message(), "The audit sink did not answer in time.");
    // A refused connection keeps the transport's own text as the detail, below the fixed message.
    auto refused = classify_sink_error(net::NetError(net::FailureKind::refused, "refused"));
    EXPECT_EQ(refused.code(), ErrorCode::connection);
    EXPECT_EQ(refused.message(), "The audit sink could not be reached.");
    EXPECT_EQ(refused.detail(), "refused");
}

// Members initialise in declaration order, and sink_ is built from velor() and store_. So temp_
// and store_ must stay declared before sink_, or sink_ would read members not yet built.
class SinkTestCommand : public ::testing::Test {
protected:
    // Runs test_sink to completion on runtime_, with blocking work on its pool. The timeout
    // defaults to the production value, and tests shorten it only to provoke a time-out quickly.
    Result<std::string> probe(const SinkConfig& config, std::optional<std::string> secret,
                              std::chrono::milliseconds timeout = sink_request_timeout) {
        return test::run_coroutine(runtime_, test_sink(sink_, config, std::move(secret),
                                                       runtime_.blocking_pool(), timeout));
    }
    // The stored settings and secret, as audit_sink_set leaves them.
    void store(const SinkConfig& config, const std::string& secret) {
        // A fatal assertion in a helper returns only from the helper, so a failed store still lets
        // the calling test run on.
        ASSERT_TRUE(save_sink_config(velor(), config).ok());
        ASSERT_TRUE(store_->set("audit-sink", secret).ok());
    }
    // The settings folder under the temporary folder is not created by the fixture. One test
    // relies on it staying absent after probes.
    fs::path velor() const { return temp_.path() / "Velor"; }

    test::TempFolder temp_;
    test::FakeSink fake_;
    runtime::Runtime runtime_{2, 2};
    std::shared_ptr<platform::MemorySecretStore> store_ =
        std::make_shared<platform::MemorySecretStore>();
    // The sink's secret entry uses the same "audit-sink" key in the same shared store that store()
    // writes, so probes see what a test stores.
    AuditSink sink_{velor(), velor() / "audit", platform::SecretEntry(store_, "audit-sink")};
};

TEST_F(SinkTestCommand, ProbesLokiReadyAndElasticsearchRoot) {
    // The base paths "//" and "/" still lead to requests for "/ready" and "/", as the request log
    // below shows. The secret goes unused because the config has no auth.
    auto ready = probe(loki(fake_.url("http", "//")), "unused secret");
    ASSERT_TRUE(ready.ok()) << ready.error().message();
    EXPECT_EQ(*ready, "Loki is ready.");
    auto answered = probe(elastic(fake_.url("http", "/")), std::nullopt);
    ASSERT_TRUE(answered.ok()) << answered.error().message();
    EXPECT_EQ(*answered, "Elasticsearch answered.");

    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/ready");
    EXPECT_EQ(requests[1]["path"], "/");
    for (const auto& request : requests) {
        EXPECT_EQ(request["method"], "GET");
        EXPECT_FALSE(request["headers"].contains("authorization")); // auth none sends none
    }
    // Probing never saves settings or a secret, so the settings folder is never created.
    EXPECT_FALSE(fs::exists(velor())); // a test writes nothing
}

TEST_F(SinkTestCommand, AnswersAndFailures) {
    // The fake answers its scripted replies one per request, in order: 403, then 404, then 204 for
    // the third probe.
    fake_.script(json::array({{{"status", 403}}, {{"status", 404}}, {{"status", 204}}}));
    auto forbidden = probe(loki(fake_.url()), std::nullopt);
    ASSERT_FALSE(forbidden.ok());
    EXPECT_EQ(forbidden.error().message(),
              "The audit sink rejected the credential (403 Forbidden).");
    auto missing = probe(loki(fake_.url()), std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "The audit sink answered 404 Not Found.");
    EXPECT_TRUE(probe(loki(fake_.url()), std::nullopt).ok());

    // A server that takes the request and never answers (the time-out is shortened).
    fake_.script(json::array({{{"hang", true}}}));
    // 300 ms stands in for the normal request time-out, so the hung request ends quickly as a
    // timeout error.
    auto hung = probe(loki(fake_.url()), std::nullopt, 300ms);
    ASSERT_FALSE(hung.ok());
    EXPECT_EQ(hung.error().code(), ErrorCode::timeout);
    EXPECT_EQ(hung.error().message(), "The audit sink did not answer in time.");

    // Nothing listens.
    auto closed = probe(loki("http://127.0.0.1:1"), std::nullopt);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message(), "The audit sink could not be reached.");

    // The rules run first.
    auto invalid = probe(loki("ftp://x"), std::nullopt);
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().code(), ErrorCode::invalid_input);
}

TEST_F(SinkTestCommand, StoredSecretNeverGoesToAnotherServer) {
    // Stored for another host: an empty typed secret finds none, and nothing is sent.
    store(elastic("https://elsewhere.example.com", BasicAuth{"u"}), "stored");
    // The typed secret is empty and the stored one belongs to another host, so no secret is
    // available. The result is a keyring error, not the connection error that port 1 would give,
    // which shows no request was attempted.
    auto refused = probe(elastic("https://127.0.0.1:1", BasicAuth{"u"}), "");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::keyring);
    EXPECT_EQ(refused.error().message(), "Enter the password or API key.");

    // A damaged settings file is the answer.
    test::write_text(velor() / "audit-sink.json", "{");
    auto damaged = probe(loki(fake_.url()), std::nullopt);
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().message(), "audit-sink.json is not valid.");
}

// Over HTTPS with the test CA as the system's trust store: the secrets reach the sink in the
// header each target expects, the stored one only for the same origin.
TEST_F(SinkTestCommand, SendsTheSecretOverHttps) {
    const auto& certs = velor::test::test_certs();
    test::FakeSink secure({{certs.server_key_file, certs.server_cert_file}});
    // The current SSL_CERT_FILE is saved so it can be put back once the two probes are done.
    const char* previous = std::getenv("SSL_CERT_FILE");
    std::optional<std::string> saved =
        previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);

    auto es = elastic(secure.url("https"), ApiKeyAuth{});
    // The stored config differs only in its path "/other", so it shares scheme, host and port with
    // es. The probe with no typed secret may therefore use the stored key.
    store(elastic(secure.url("https", "/other"), ApiKeyAuth{}), "stored-key");
    auto with_stored = probe(es, std::nullopt);
    auto with_typed = probe(loki(secure.url("https"), ApiKeyAuth{}), "typed-key");

    // The variable is restored before any fatal assertion, since an ASSERT returns from the test
    // body and would otherwise leave the test CA in place for later tests.
    if (saved)
        ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
    // serialize_compact prints the whole error, code and detail included, when a probe fails.
    ASSERT_TRUE(with_stored.ok()) << with_stored.error().serialize_compact();
    ASSERT_TRUE(with_typed.ok()) << with_typed.error().serialize_compact();
    auto requests = secure.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Stored key to Elasticsearch, typed key to Loki: requests arrive in probe order, each with
    // its target's prefix.
    EXPECT_EQ(requests[0]["headers"]["authorization"], "ApiKey stored-key");
    EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer typed-key");
}

TEST_F(SinkTestCommand, UntrustedCertificateIsATlsError) {
    const auto& certs = velor::test::test_certs();
    test::FakeSink secure({{certs.server_key_file, certs.server_cert_file}});
    // SSL_CERT_FILE is left as is here, so the server certificate, issued by the test CA, is not
    // accepted and the probe ends with the TLS error.
    auto answer = probe(loki(secure.url("https")), std::nullopt);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().code(), ErrorCode::tls);
    EXPECT_EQ(answer.error().message(), "The audit sink's TLS certificate was not accepted.");
}

} // namespace
} // namespace velor::audit
