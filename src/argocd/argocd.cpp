/*
 * Saves Argo CD instance settings and builds an activity feed across applications. Form JSON is
 * read into an instance input and credentials. prepare_argo_instance then normalizes the address,
 * checks the name and CA bundle, and settles on a secret: a given token, a token from a password
 * sign-in, or the stored secret. save_argo_instance runs prepare, then test_argo_connection
 * (version, session user and four permission checks run together), and stores the instance only if
 * every step succeeds. fetch_activity lists the applications, ranks unsettled and recent ones
 * first, and fetches events for up to 60 of them with at most 8 requests in flight.
 */
#include "argocd/argocd.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "account/rules.hpp"
#include "common/debug_text.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace velor::argocd {

namespace {

using boost::asio::awaitable;

// Measured in Unicode scalar values via count_scalars, not bytes, so a name of 40 multi-byte
// characters is still accepted.
constexpr std::size_t max_name_chars = 40;
// 262,144 is 256 × 1024, the "256 KB" in the error text; it is compared against the trimmed
// bundle's byte size before parsing.
constexpr std::size_t max_ca_bytes = 262'144;
// Byte limit on a pasted API token after trimming; a longer token is rejected with the same
// message as an empty one.
constexpr std::size_t max_token_bytes = 16'384;
// Activity limits: at most 60 applications are queried, at most 8 event requests run at once, and
// at most 500 merged events are returned.
constexpr std::size_t activity_apps = 60;
constexpr std::size_t activity_in_flight = 8;
constexpr std::size_t activity_events = 500;

// Every validation failure in this file uses the invalid_input code; some add a hint through
// with_hint.
AppError invalid(std::string_view message) {
    return AppError::make(ErrorCode::invalid_input, message);
}

// Reading the form's JSON: the member as T, or the reader's reason.
template <class T>
common::Outcome<std::optional<T>> field(const nlohmann::json& object, const char* key,
                                        bool required) {
    // A missing member and an explicit null are treated alike: a Failure naming the key if
    // required, otherwise an empty optional.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required)
            return common::Failure{std::string("missing field `") + key + "`"};
        return std::optional<T>{};
    }
    // Only two shapes are told apart: bool must be a JSON boolean and every other T must be a JSON
    // string; for example, {"insecure": "yes"} read as bool fails with "invalid type for
    // `insecure`, expected a boolean".
    bool fits = false;
    if constexpr (std::is_same_v<T, bool>)
        fits = it->is_boolean();
    else
        fits = it->is_string();
    if (!fits)
        return common::Failure{std::string("invalid type for `") + key + "`, expected " +
                               (std::is_same_v<T, bool> ? "a boolean" : "a string")};
    return std::optional<T>(it->get<T>());
}

// Returns the Failure from the enclosing function on the first bad field, so fields are checked in
// call order and only the first error is reported; do/while(0) makes the macro a single statement.
#define VELOR_FIELD(out, T, object, key, required)                                                 \
    do {                                                                                           \
        auto got_ = field<T>(object, key, required);                                               \
        if (!got_.ok())                                                                            \
            return common::Failure{got_.reason()};                                                 \
        out = *got_;                                                                               \
    } while (0)

// Two passes must agree: the count of BEGIN CERTIFICATE markers and the number of certificates
// OpenSSL actually parses. For example, a bundle with two markers where the second body is damaged
// parses one certificate, 1 ≠ 2, so it is rejected.
Status check_ca_bundle(const std::string& pem) {
    auto no_certificate = [] {
        return invalid("The CA bundle has no PEM certificate.")
            .with_hint("Paste the CA certificate starting with -----BEGIN CERTIFICATE-----.");
    };
    std::size_t sections = 0;
    // Searching again from at + 1 moves past the marker just found, so each marker counts once.
    for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++sections;
    if (sections == 0)
        return no_certificate();
    // The int cast is bounded because prepare_argo_instance rejects bundles over max_ca_bytes
    // before calling this.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::size_t read = 0;
    // PEM_read_bio_X509 returns null at the end of input or on a parse error, and either ends the
    // loop.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_free(cert);
        ++read;
    }
    BIO_free(bio);
    if (read != sections)
        return no_certificate();
    return ok_status();
}

// Equal when both are absent or both hold identical text; a changed bundle or a CA added or
// removed counts as a change.
bool same_ca(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a == b;
}

// Builds a client with no secret, since none exists yet, and posts the credentials to
// api/v1/session; the token string from the answer becomes the secret.
awaitable<Result<std::string>> sign_in_with_password(const ArgoInstance& instance,
                                                     const std::string& username,
                                                     const std::string& password) {
    auto built = build_argo_client(instance, std::nullopt);
    if (!built.ok())
        co_return std::move(built).error();
    nlohmann::json body{{"password", password}, {"username", username}};
    auto sent = co_await send_argo_request(*built, "POST",
                                           argo_url(built->base, segments("api", "v1", "session")),
                                           json_time_limit, body.dump());
    if (!sent.ok())
        co_return std::move(sent).error();
    auto text = co_await read_argo_body(*sent, json_answer_cap);
    if (!text.ok())
        co_return std::move(text).error();
    auto answer = parse_argo_json(*text);
    if (!answer.ok())
        co_return std::move(answer).error();
    // json_at yields null for a missing member, so both an absent and a non-string token end up
    // here.
    const auto& token = json_at(*answer, {"token"});
    if (!token.is_string())
        co_return argo_decode_error("missing field `token`");
    co_return token.get<std::string>();
}

// One typed GET of the connection test.
awaitable<Result<nlohmann::json>> probe_get(const ArgoClient& client, Segments segments) {
    auto sent =
        co_await send_argo_request(client, "GET", argo_url(client.base, segments), json_time_limit);
    if (!sent.ok())
        co_return std::move(sent).error();
    auto text = co_await read_argo_body(*sent, json_answer_cap);
    if (!text.ok())
        co_return std::move(text).error();
    auto answer = parse_argo_json(*text);
    // A parse failure passes through unchanged; only a successful answer that is not a JSON object
    // becomes a decode error.
    if (answer.ok() && !answer->is_object())
        co_return argo_decode_error("invalid type: expected a map");
    co_return answer;
}

// Asks the can-i endpoint; only the exact string "yes" gives true, any other string gives false,
// and a non-string value is a decode error.
awaitable<Result<bool>> check_argo_permissions(const ArgoClient& client, std::string resource,
                                               std::string action, std::string object) {
    auto answer =
        co_await probe_get(client, segments("api", "v1", "account", "can-i", std::move(resource),
                                            std::move(action), std::move(object)));
    if (!answer.ok())
        co_return std::move(answer).error();
    const auto& value = json_at(*answer, {"value"});
    if (!value.is_string())
        co_return argo_decode_error("missing field `value`");
    co_return value.get<std::string>() == "yes";
}

} // namespace

// id and caPem are optional; name, url, environment and the three booleans are required, and
// environment must also match a known name.
common::Outcome<ArgoInstanceInput> read_instance_input(const nlohmann::json& value) {
    if (!value.is_object())
        return common::Failure{"invalid type: expected struct ArgoInstanceInput"};
    ArgoInstanceInput input;
    std::optional<std::string> name, url, environment;
    std::optional<bool> insecure, use_proxy, alerts;
    VELOR_FIELD(input.id, std::string, value, "id", false);
    VELOR_FIELD(name, std::string, value, "name", true);
    VELOR_FIELD(url, std::string, value, "url", true);
    VELOR_FIELD(environment, std::string, value, "environment", true);
    VELOR_FIELD(insecure, bool, value, "insecure", true);
    VELOR_FIELD(use_proxy, bool, value, "useProxy", true);
    VELOR_FIELD(alerts, bool, value, "alerts", true);
    VELOR_FIELD(input.ca_pem, std::string, value, "caPem", false);
    // The environment is checked only after every field has been read, so a missing or mistyped
    // field is reported before an unknown environment.
    auto env = audit::environment_from_name(*environment);
    if (!env)
        return common::Failure{"unknown variant `" + common::debug_escaped(*environment) +
                               "`, expected one of `prod`, `preprod`, `test`, `vyn`"};
    input.name = *name;
    input.url = *url;
    input.environment = *env;
    input.insecure = *insecure;
    input.use_proxy = *use_proxy;
    input.alerts = *alerts;
    return input;
}

// The kind member selects the variant, "token" or "password", and only the members of that variant
// are then required.
common::Outcome<ArgoCredentials> read_credentials(const nlohmann::json& value) {
    if (!value.is_object())
        return common::Failure{"invalid type: expected internally tagged enum ArgoCredentials"};
    std::optional<std::string> kind;
    VELOR_FIELD(kind, std::string, value, "kind", true);
    if (*kind == "token") {
        std::optional<std::string> token;
        VELOR_FIELD(token, std::string, value, "token", true);
        return ArgoCredentials(TokenCredentials{*token});
    }
    if (*kind == "password") {
        std::optional<std::string> username, password;
        VELOR_FIELD(username, std::string, value, "username", true);
        VELOR_FIELD(password, std::string, value, "password", true);
        return ArgoCredentials(PasswordCredentials{*username, *password});
    }
    return common::Failure{"unknown variant `" + common::debug_escaped(*kind) +
                           "`, expected `token` or `password`"};
}

Result<std::string> normalize_argo_address(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return invalid("The Argo CD address is not a URL.");
    boost::urls::url url(*parsed);
    url.normalize();
    auto host = std::string(url.encoded_host());
    // The host is compared after normalize(), and IPv6 loopback is matched in its bracketed form.
    bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    if (url.scheme() == "http") {
        if (!local)
            return invalid("Argo CD needs an https address.")
                .with_hint("Plain http is allowed only for localhost.");
    } else if (url.scheme() != "https") {
        return invalid("The Argo CD address must start with https://.");
    }
    if (!url.has_authority() || host.empty())
        return invalid("The Argo CD address has no host.");
    if (url.has_userinfo()) {
        if (!url.encoded_user().empty() || url.has_password())
            return invalid("Put credentials in the sign-in fields, not in the address.");
        url.remove_userinfo();
    }
    if (url.has_query() || url.has_fragment())
        return invalid("The Argo CD address must not have a query or #fragment.");
    if (url.has_port() && ((url.scheme() == "https" && url.port() == "443") ||
                           (url.scheme() == "http" && url.port() == "80")))
        url.remove_port();
    std::string out(url.buffer());
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

awaitable<Result<PreparedArgoInstance>> prepare_argo_instance(ArgoCd& argo,
                                                              const ArgoInstanceInput& input,
                                                              const ArgoCredentials* credentials,
                                                              boost::asio::thread_pool& pool) {
    std::optional<ArgoInstance> existing;
    if (input.id) {
        // The lookup is blocking, so it runs on the thread pool; if it fails, preparation stops
        // with its error.
        auto found = co_await runtime::run_blocking(
            pool, [&] { return find_argo_instance(argo, *input.id); });
        if (!found.ok())
            co_return std::move(found).error();
        existing = std::move(found).value();
    }
    auto name = account::trim_white_space(input.name);
    auto length = common::count_scalars(name);
    // Counted after trimming, so "  ab  " has length 2 and a name of only spaces has length 0 and
    // is rejected.
    if (length < 1 || length > max_name_chars)
        co_return invalid("Argo CD instance names have 1 to 40 characters.");
    auto url = normalize_argo_address(account::trim_white_space(input.url));
    if (!url.ok())
        co_return std::move(url).error();
    std::optional<std::string> ca;
    // A bundle that is blank after trimming leaves ca empty, so saving with a blank field removes
    // any stored CA.
    if (input.ca_pem) {
        auto text = account::trim_white_space(*input.ca_pem);
        if (text.size() > max_ca_bytes)
            co_return invalid("The CA bundle is larger than 256 KB.");
        if (!text.empty()) {
            auto checked = check_ca_bundle(text);
            if (!checked.ok())
                co_return std::move(checked).error();
            ca = std::move(text);
        }
    }
    PreparedArgoInstance prepared;
    auto& instance = prepared.instance;
    // An edited instance keeps its id; a new one gets a random version 4 UUID, and failing to get
    // randomness fails the save.
    if (existing) {
        instance.id = existing->id;
    } else {
        auto id = runtime::os_random().uuid_v4();
        if (!id.ok())
            co_return std::move(id).error();
        instance.id = *id;
    }
    instance.name = name;
    instance.url = *url;
    instance.environment = input.environment;
    instance.insecure = input.insecure;
    instance.use_proxy = input.use_proxy;
    instance.alerts = input.alerts;
    instance.ca_pem = ca;
    // The stored username is always carried over, but cluster links are kept only when the
    // normalized address is unchanged.
    if (existing) {
        instance.username = existing->username;
        if (existing->url == instance.url)
            instance.cluster_links = existing->cluster_links;
    }

    // Given credentials take priority: a token is accepted after trimming with no network call,
    // while a password is exchanged for a token against the new settings.
    if (credentials) {
        if (const auto* token = std::get_if<TokenCredentials>(credentials)) {
            auto text = account::trim_white_space(token->token);
            if (text.empty() || text.size() > max_token_bytes)
                co_return invalid("Enter the API token.");
            prepared.secret = std::move(text);
            prepared.sign_in = SignInKind::token;
            co_return prepared;
        }
        const auto& password = std::get<PasswordCredentials>(*credentials);
        auto user = account::trim_white_space(password.username);
        if (user.empty() || password.password.empty())
            co_return invalid("Enter the user name and password.");
        auto token = co_await sign_in_with_password(instance, user, password.password);
        if (!token.ok())
            co_return std::move(token).error();
        prepared.secret = std::move(token).value();
        prepared.sign_in = SignInKind::password;
        prepared.username = std::move(user);
        co_return prepared;
    }
    // Without credentials, only an existing instance with unchanged connection settings may reuse
    // its stored secret; sign_in is left at its default.
    if (!existing)
        co_return invalid("Enter a token or user name and password.");
    // Any change to the address, CA, proxy or certificate check forces new credentials, so the
    // stored token is never sent to a changed endpoint.
    if (existing->url != instance.url || !same_ca(existing->ca_pem, instance.ca_pem) ||
        existing->insecure != instance.insecure || existing->use_proxy != instance.use_proxy)
        co_return invalid("Enter the token (or password) again for the changed connection.")
            .with_hint("The address, CA, proxy or certificate check changed; the stored token "
                       "is not sent to it.");
    auto stored = co_await runtime::run_blocking(
        pool, [&] { return read_argo_credential(argo, instance.id); });
    if (!stored.ok())
        co_return std::move(stored).error();
    // The stored read succeeds with an empty optional when no secret is kept, which is treated
    // like missing credentials.
    if (!*stored)
        co_return invalid("Enter a token or user name and password.");
    prepared.secret = std::move(**stored);
    co_return prepared;
}

// Keys are written in this fixed order, and the permissions object lists get, sync, update, logs.
OrderedJson test_result_json(const ArgoTestResult& result) {
    return common::OrderedObject()
        .add("version", result.version)
        .add("username", result.username)
        .add("permissions", common::OrderedObject()
                                .add("get", result.permissions.get)
                                .add("sync", result.permissions.sync)
                                .add("update", result.permissions.update)
                                .add("logs", result.permissions.logs)
                                .value())
        .value();
}

// The checks run in order: version, then the session user, then four permission checks run
// together; the first failure ends the test.
awaitable<Result<ArgoTestResult>> test_argo_connection(const ArgoClient& client) {
    ArgoTestResult result;
    auto version = co_await probe_get(client, segments("api", "version"));
    if (!version.ok())
        co_return std::move(version).error();
    if (!json_at(*version, {"Version"}).is_string())
        co_return argo_decode_error("missing field `Version`");
    result.version = json_at(*version, {"Version"}).get<std::string>();
    auto user = co_await probe_get(client, segments("api", "v1", "session", "userinfo"));
    if (!user.ok())
        co_return std::move(user).error();
    // Comparing with json(true) makes a missing or non-boolean loggedIn count as not signed in.
    if (json_at(*user, {"loggedIn"}) != nlohmann::json(true))
        co_return AppError::make(ErrorCode::unauthorized, "Argo CD did not accept the sign-in.")
            .with_hint("The token expired or was revoked.");
    result.username = read_opt_text(json_at(*user, {"username"}));
    std::vector<awaitable<Result<bool>>> checks;
    checks.push_back(check_argo_permissions(client, "applications", "get", "*/*"));
    checks.push_back(check_argo_permissions(client, "applications", "sync", "*/*"));
    checks.push_back(check_argo_permissions(client, "applications", "update", "*/*"));
    checks.push_back(check_argo_permissions(client, "logs", "get", "*/*"));
    auto all = co_await run_all(std::move(checks));
    // Results are scanned in push order, so when several checks fail the first pushed failure is
    // returned.
    for (auto& check : all.results)
        if (!check.ok())
            co_return std::move(check).error();
    // Indexes 0 to 3 follow the push order above: get, sync, update, logs.
    result.permissions = {*all.results[0], *all.results[1], *all.results[2], *all.results[3]};
    co_return result;
}

// Nothing is stored unless preparation, client building and the live connection test all succeed;
// storing runs on the thread pool.
awaitable<Result<ArgoInstance>> save_argo_instance(ArgoCd& argo, const ArgoInstanceInput& input,
                                                   const ArgoCredentials* credentials,
                                                   boost::asio::thread_pool& pool) {
    auto prepared = co_await prepare_argo_instance(argo, input, credentials, pool);
    if (!prepared.ok())
        co_return std::move(prepared).error();
    auto client = build_argo_client(prepared->instance, prepared->secret);
    if (!client.ok())
        co_return std::move(client).error();
    auto tested = co_await test_argo_connection(*client);
    if (!tested.ok())
        co_return std::move(tested).error();
    std::optional<SavedToken> token;
    // A token is written only when new credentials produced it; with a reused stored secret, none
    // is passed and the stored one stays.
    if (prepared->sign_in != SignInKind::stored_secret)
        token = SavedToken{prepared->secret, prepared->username};
    co_return co_await runtime::run_blocking(
        pool, [&] { return store_argo_instance(argo, prepared->instance, token); });
}

// Settled means exactly "Synced" and "Healthy". The time is the operation's finish, else its
// start, else the last deployed_at entry.
ActivityKey activity_order_key(const ArgoAppSummary& summary) {
    ActivityKey key;
    key.settled = summary.sync == "Synced" && summary.health == "Healthy";
    if (summary.operation && summary.operation->finished_at)
        key.time = *summary.operation->finished_at;
    else if (summary.operation && summary.operation->started_at)
        key.time = *summary.operation->started_at;
    else if (!summary.deployed_at.empty())
        key.time = summary.deployed_at.back();
    return key;
}

awaitable<Result<std::vector<ArgoAppEvent>>> fetch_activity(const ArgoClient& client) {
    auto apps = co_await list_argo_apps(client);
    if (!apps.ok())
        co_return std::move(apps).error();
    // Unsettled apps come first; within each group, larger time strings come first. stable_sort
    // keeps the list order of apps with equal keys.
    std::stable_sort(apps->begin(), apps->end(), [](const auto& a, const auto& b) {
        auto ka = activity_order_key(a), kb = activity_order_key(b);
        if (ka.settled != kb.settled)
            return !ka.settled;
        return ka.time > kb.time;
    });
    // Trimming after sorting drops the settled and oldest apps first.
    if (apps->size() > activity_apps)
        apps->resize(activity_apps);
    runtime::Semaphore permits(activity_in_flight);
    // namespace_ and name are taken by value so each coroutine owns copies across suspension;
    // permits and client are captured by reference and stay alive because run_all is awaited in
    // this frame.
    auto one = [&](std::string namespace_,
                   std::string name) -> awaitable<Result<std::vector<ArgoAppEvent>>> {
        auto permit = co_await permits.acquire();
        co_return co_await fetch_app_events(client, namespace_, name);
    };
    std::vector<awaitable<Result<std::vector<ArgoAppEvent>>>> requests;
    for (const auto& app : *apps)
        requests.push_back(one(app.namespace_, app.name));
    auto all = co_await run_all(std::move(requests));
    std::vector<ArgoAppEvent> merged;
    std::optional<AppError> first_failure;
    // Events are merged in completion order and sorted afterwards. For example, with three apps
    // where two fail and one returns 4 events, the 4 events are returned and the failures are
    // dropped.
    for (auto index : all.completion_order) {
        auto& outcome = all.results[index];
        if (outcome.ok())
            merged.insert(merged.end(), outcome->begin(), outcome->end());
        else if (!first_failure)
            first_failure = outcome.error();
    }
    // An error is returned only if no events were merged, even when some requests succeeded with
    // no events.
    if (merged.empty() && first_failure)
        co_return *first_failure;
    // Sorting comes before the cap of 500, so the newest events are kept.
    sort_newest_first(merged);
    if (merged.size() > activity_events)
        merged.resize(activity_events);
    co_return merged;
}

} // namespace velor::argocd
