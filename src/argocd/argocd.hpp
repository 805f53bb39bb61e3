// Argo CD instances as the user enters them: the form's input and credentials, their checks
// and sign-in (prepare_argo_instance), the connection test, the save; and the activity list,
// which merges the events of many applications.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "argocd/api.hpp"
#include "argocd/client.hpp"
#include "argocd/store.hpp"
#include "common/outcome.hpp"

namespace velor::argocd {

struct ArgoInstanceInput {
    std::optional<std::string> id;
    std::string name;
    std::string url;
    Environment environment = Environment::prod;
    bool insecure = false;
    bool use_proxy = false;
    bool alerts = true;
    std::optional<std::string> ca_pem;
};

struct TokenCredentials {
    std::string token;
};
struct PasswordCredentials {
    std::string username;
    std::string password;
};
using ArgoCredentials = std::variant<TokenCredentials, PasswordCredentials>;

common::Outcome<ArgoInstanceInput> read_instance_input(const nlohmann::json& value);
common::Outcome<ArgoCredentials> read_credentials(const nlohmann::json& value);

// How the secret of a prepared instance came about.
enum class SignInKind { stored_secret, token, password };

struct PreparedArgoInstance {
    ArgoInstance instance;
    std::string secret;
    SignInKind sign_in = SignInKind::stored_secret;
    std::optional<std::string> username; // the trimmed user of a password sign-in
};

// The address in its normal form, or the refusal of the address rules.
Result<std::string> normalize_argo_address(std::string_view url);

// Checks the input, forms the instance and gets its secret (the token as typed, a session
// token for a user name and password, or the stored one). Stores nothing.
boost::asio::awaitable<Result<PreparedArgoInstance>>
prepare_argo_instance(ArgoCd& argo, const ArgoInstanceInput& input,
                      const ArgoCredentials* credentials, boost::asio::thread_pool& pool);

struct ArgoPermissions {
    bool get = false, sync = false, update = false, logs = false;
};
struct ArgoTestResult {
    std::string version;
    std::optional<std::string> username;
    ArgoPermissions permissions;
};
OrderedJson test_result_json(const ArgoTestResult& result);

// The version, the signed-in user and four permissions of the client's credentials.
boost::asio::awaitable<Result<ArgoTestResult>> test_argo_connection(const ArgoClient& client);

// Prepares, tests and stores an instance; the token is stored after the file is written.
boost::asio::awaitable<Result<ArgoInstance>> save_argo_instance(ArgoCd& argo,
                                                                const ArgoInstanceInput& input,
                                                                const ArgoCredentials* credentials,
                                                                boost::asio::thread_pool& pool);

// The order of the activity list: unsettled applications first, most recently active first.
struct ActivityKey {
    bool settled = false;
    std::string time;
};
ActivityKey activity_order_key(const ArgoAppSummary& summary);

// The newest events (at most 500) of the first 60 applications in activity order, with at
// most 8 event requests in flight.
boost::asio::awaitable<Result<std::vector<ArgoAppEvent>>> fetch_activity(const ArgoClient& client);

} // namespace velor::argocd
