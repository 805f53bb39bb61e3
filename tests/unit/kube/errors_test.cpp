// Classification of cluster failures: statuses decide alone, our stack's categories come
// before the words of a text, needle groups in their order, URLs not searched; change errors.
#include <gtest/gtest.h>

#include "kube/errors.hpp"

namespace velor::kube {
namespace {

// A failure that carries only text: a config failure whose message is the outermost part, with
// each cause added after it in the order given. The tests below use it for the word-based path of
// classification.
ClusterFailure text_failure(std::string message, std::vector<std::string> causes = {}) {
    auto failure = ClusterFailure::config_failure(std::move(message));
    // with_cause takes the failure by rvalue and returns the extended one, hence the move back
    // into the same variable. For {"a", "b"} the text reads "message: a: b", as
    // FailureTextJoinsTheCausesOutermostFirst checks.
    for (auto& cause : causes)
        failure = std::move(failure).with_cause(std::move(cause));
    return failure;
}

// A failure built from an API status. Reason and message default to empty, so a test can give just
// the number.
ClusterFailure status_failure(int code, std::string reason = "", std::string message = "") {
    return ClusterFailure::from_status(ApiStatus{code, std::move(reason), std::move(message)});
}

// The message of every row is filled with time-out, proxy and helper words, yet the expected code,
// message and hint vary only with the number. Only 401 and 403 get their own wording and a hint.
// Any other number, even 504, becomes a generic connection error that names it, e.g. "(500)".
TEST(ClassifyClusterError, StatusesDecideByTheirNumberAlone) {
    struct Case {
        int status;
        ErrorCode code;
        std::string message;
        // Compared exactly, so a hint that appears for 500 or 504 would fail the row.
        std::optional<std::string> hint;
    };
    const std::vector<Case> cases{
        {401, ErrorCode::unauthorized, "The cluster rejected the credentials (401).",
         "The token may have expired or been revoked. Download a new kubeconfig from Rancher "
         "and re-import it."},
        {403, ErrorCode::forbidden, "Access denied by the cluster (403).",
         "Your account lacks permission for this operation. Ask the cluster administrator for "
         "access."},
        {500, ErrorCode::connection, "The cluster returned an error (500).", std::nullopt},
        // Needles are not looked at for statuses: 504 is no time-out here.
        {504, ErrorCode::connection, "The cluster returned an error (504).", std::nullopt},
    };
    for (const auto& c : cases) {
        // The message holds words of other rows; they must not matter.
        auto error =
            classify_cluster_error(status_failure(c.status, "X", "exec timed out via proxy"));
        EXPECT_EQ(error.code(), c.code) << c.status;
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.hint(), c.hint);
        // The status message is kept word for word as the detail, although it played no part in
        // the choice.
        EXPECT_EQ(error.detail(), "exec timed out via proxy");
    }
}

// The order of the rows mirrors the order in which needle groups are tried. The proxy row's text
// also says "certificate" but is classed as proxy, and "dns error (os error 10061)" is DNS
// although 10061 alone means a refused connection. Text that matches no group falls to the generic
// connection message.
TEST(ClassifyClusterError, NeedleGroupsInOrder) {
    struct Case {
        std::string text;
        ErrorCode code;
        std::string message;
    };
    const std::vector<Case> cases{
        {"Unauthorized", ErrorCode::unauthorized, "The cluster rejected the credentials (401)."},
        {"dns error: failed to lookup address", ErrorCode::dns,
         "The API server name could not be resolved (DNS)."},
        {"Name or service not known", ErrorCode::dns,
         "The API server name could not be resolved (DNS)."},
        {"tunnel through proxy refused, certificate bad", ErrorCode::proxy,
         "The connection through the proxy failed."},
        {"invalid peer certificate: UnknownIssuer", ErrorCode::tls,
         "The server certificate is not trusted (TLS)."},
        {"deadline has elapsed", ErrorCode::timeout, "The cluster did not answer in time."},
        {"operation timed out", ErrorCode::timeout, "The cluster did not answer in time."},
        {"connection refused (os error 111)", ErrorCode::connection,
         "The API server refused the connection."},
        {"connect failed (os error 10061)", ErrorCode::connection,
         "The API server refused the connection."},
        // DNS is tested before refused connections.
        {"dns error (os error 10061)", ErrorCode::dns,
         "The API server name could not be resolved (DNS)."},
        {"could not execute the helper", ErrorCode::unauthorized,
         "The sign-in program in the kubeconfig failed."},
        {"something else entirely", ErrorCode::connection, "Could not connect to the cluster."},
    };
    for (const auto& c : cases) {
        auto error = classify_cluster_error(text_failure(c.text));
        EXPECT_EQ(error.code(), c.code) << c.text;
        EXPECT_EQ(error.message(), c.message) << c.text;
        // The detail is the whole failure text, unchanged by the match.
        EXPECT_EQ(error.detail(), c.text);
    }
}

// Only words outside URLs are searched. Here the host holds "proxy", and port 4010 begins with
// "401".
TEST(ClassifyClusterError, AddressesInTheTextAreNotSearched) {
    // The host name and port of an address would otherwise pick the proxy or credentials row.
    auto error = classify_cluster_error(
        text_failure("request to https://proxy.corp:4010/api failed", {"stream closed"}));
    EXPECT_EQ(error.message(), "Could not connect to the cluster.");
    // With a cause present, the detail is the joined text: the message, ": ", then the cause.
    EXPECT_EQ(error.detail(), "request to https://proxy.corp:4010/api failed: stream closed");
    // "401" alone in a text is no status.
    EXPECT_EQ(classify_cluster_error(text_failure("request id 4017 failed")).message(),
              "Could not connect to the cluster.");
}

// A category set by the network layer decides before any word in the text. Plugin failures and
// network errors of kind status also bypass the word search.
TEST(ClassifyClusterError, CategoriesOfOurStackComeFirst) {
    struct Case {
        net::FailureKind kind;
        ErrorCode code;
    };
    const std::vector<Case> cases{{net::FailureKind::dns, ErrorCode::dns},
                                  {net::FailureKind::tls, ErrorCode::tls},
                                  {net::FailureKind::timeout, ErrorCode::timeout},
                                  {net::FailureKind::refused, ErrorCode::connection},
                                  {net::FailureKind::proxy, ErrorCode::proxy}};
    for (const auto& c : cases) {
        // A text whose words point elsewhere.
        auto error = classify_cluster_error(
            ClusterFailure::from_net(net::NetError(c.kind, "unauthorized certificate proxy")));
        // failure_kind_name labels the failing row, so a mismatch shows which category went
        // astray.
        EXPECT_EQ(error.code(), c.code) << net::failure_kind_name(c.kind);
    }
    auto plugin = classify_cluster_error(ClusterFailure::plugin_failure("exit status 3"));
    EXPECT_EQ(plugin.message(), "The sign-in program in the kubeconfig failed.");
    // A network error of kind status carries the HTTP number as its third argument. 403 then maps
    // to forbidden as a status does, not by the word "denied".
    auto status = classify_cluster_error(
        ClusterFailure::from_net(net::NetError(net::FailureKind::status, "denied", 403)));
    EXPECT_EQ(status.code(), ErrorCode::forbidden);
}

// "connection reset by peer" sits innermost, so it ends the joined text. The word search still
// finds it there and picks the refused-connection row.
TEST(ClassifyClusterError, FailureTextJoinsTheCausesOutermostFirst) {
    auto failure = text_failure("listing pods", {"sending request", "connection reset by peer"});
    EXPECT_EQ(failure.text(), "listing pods: sending request: connection reset by peer");
    EXPECT_EQ(classify_cluster_error(failure).message(), "The API server refused the connection.");
}

// Write failures: 404 is not_found, 400 and 422 are invalid_input, and 403 is forbidden with a
// hint. A 409 is split by reason and message: "has been modified" means stale, AlreadyExists means
// a name clash, and any other Conflict means field ownership. For the "Apply failed with 1
// conflict: " form, the detail keeps only what follows that prefix.
TEST(MapChangeError, StatusRows) {
    struct Case {
        int status;
        std::string reason;
        std::string message;
        ErrorCode code;
        std::string user_message;
        std::string detail;
        // Only whether a hint exists is compared here. One hint's wording is checked exactly after
        // the loop.
        bool hint;
    };
    const std::vector<Case> cases{
        {404, "NotFound", "pods \"a\" not found", ErrorCode::not_found,
         "This object no longer exists.", "pods \"a\" not found", false},
        {400, "BadRequest", "bad", ErrorCode::invalid_input, "The cluster rejected the change.",
         "bad", false},
        {422, "Invalid", "spec.replicas: Invalid value", ErrorCode::invalid_input,
         "The cluster rejected the change.", "spec.replicas: Invalid value", false},
        {409, "Conflict", "the object has been modified; please apply your changes",
         ErrorCode::stale, "This object changed on the cluster since you loaded it.",
         "the object has been modified; please apply your changes", true},
        {409, "AlreadyExists", "pods \"a\" already exists", ErrorCode::conflict,
         "An object with this name already exists.", "pods \"a\" already exists", false},
        {409, "Conflict", "Apply failed with 1 conflict: conflict with \"kubectl\": .spec.replicas",
         ErrorCode::conflict, "Another tool owns some of the fields you changed.",
         "conflict with \"kubectl\": .spec.replicas", true},
        {409, "Conflict", "other conflict", ErrorCode::conflict,
         "Another tool owns some of the fields you changed.", "other conflict", true},
        {403, "Forbidden", "no", ErrorCode::forbidden, "Access denied by the cluster (403).", "no",
         true},
    };
    for (const auto& c : cases) {
        auto error = map_change_error(status_failure(c.status, c.reason, c.message));
        EXPECT_EQ(error.code(), c.code) << c.status << " " << c.reason;
        EXPECT_EQ(error.message(), c.user_message) << c.status << " " << c.reason;
        EXPECT_EQ(error.detail(), c.detail) << c.status << " " << c.reason;
        EXPECT_EQ(error.hint().has_value(), c.hint) << c.status << " " << c.reason;
    }
    // Any 409 Conflict that is not a stale write gets the field-ownership hint, with typographic
    // quotes around the option name.
    EXPECT_EQ(map_change_error(status_failure(409, "Conflict", "x")).hint(),
              "Reload to see the current version, or apply with \u201cTake over fields\u201d to "
              "overwrite them.");
    // A failure without a status falls back to the same word search as classify_cluster_error.
    EXPECT_EQ(map_change_error(text_failure("connection refused")).message(),
              "The API server refused the connection.");
}

} // namespace
} // namespace velor::kube
