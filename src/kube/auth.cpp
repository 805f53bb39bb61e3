/*
 * Turns a kubeconfig user entry into per-request credentials. `from_user` reads the fixed token,
 * token file, basic pair, exec plugin settings, auth-provider token and impersonation once.
 * `credentials` then picks the bearer for each request. An exec plugin's cached credential comes
 * first, and the plugin is rerun near expiry. Next is the token file's text, read once and cached,
 * and last the fixed token. Basic auth is used only when there is no bearer. `mutex_` guards the
 * three caches and is released before every `co_await`. `invalidate` clears the cached credential
 * and file text, so the next `credentials` call runs the plugin again or rereads the file.
 */
#include "kube/auth.hpp"

#include <fstream>
#include <sstream>

#include <boost/asio/thread_pool.hpp>

#include "common/base64.hpp"
#include "runtime/runtime.hpp"

namespace velor::kube {

namespace asio = boost::asio;

namespace {

constexpr auto plugin_timeout = std::chrono::seconds(60);
// A credential this close to its expiry is renewed before use.
constexpr auto expiry_margin = std::chrono::seconds(10);

// Plugins and token files block; they run here, away from the runtime's workers.
asio::thread_pool& auth_pool() {
    // A function-local static, built on first use and shared by every Authenticator, with two
    // threads for the blocking jobs.
    static asio::thread_pool pool(2);
    return pool;
}

// Empty strings count as absent. So `"token": ""` leaves `token_` empty, and the auth-provider's
// token may then fill it.
std::optional<std::string> text_of(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    return std::nullopt;
}

// Only the command is required. A missing apiVersion keeps ExecConfig's default, non-string args
// are skipped, and env entries without a name are dropped, while a missing value becomes "".
KubeResult<ExecConfig> read_exec(const nlohmann::json& exec) {
    ExecConfig config;
    auto command = text_of(exec, "command");
    if (!command)
        return ClusterFailure::config_failure("users[].user.exec: the command is missing");
    config.command = *command;
    if (auto v = text_of(exec, "apiVersion"))
        config.api_version = *v;
    config.install_hint = text_of(exec, "installHint");
    if (auto args = exec.find("args"); args != exec.end() && args->is_array())
        for (const auto& a : *args)
            if (a.is_string())
                config.args.push_back(a.get<std::string>());
    if (auto env = exec.find("env"); env != exec.end() && env->is_array())
        for (const auto& e : *env)
            if (e.is_object())
                if (auto name = text_of(e, "name"))
                    config.env.emplace_back(*name, text_of(e, "value").value_or(""));
    return config;
}

// Reads the whole file unchanged in binary mode; none only when it cannot be opened.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Strips trailing whitespace only: "abc \n" becomes "abc", text that is all whitespace becomes "",
// and leading spaces stay.
std::string trimmed(std::string text) {
    const auto end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

} // namespace

// An absent or non-object entry yields an authenticator that adds no credential or impersonation
// headers.
KubeResult<std::shared_ptr<Authenticator>>
Authenticator::from_user(const std::optional<nlohmann::json>& user) {
    auto auth = std::make_shared<Authenticator>();
    if (!user || !user->is_object())
        return auth;
    const auto& body = *user;
    auth->token_ = text_of(body, "token");
    auth->token_file_ = text_of(body, "tokenFile");
    if (auto name = text_of(body, "username"))
        auth->basic_ = std::pair(*name, text_of(body, "password").value_or(""));
    if (auto exec = body.find("exec"); exec != body.end() && exec->is_object()) {
        auto config = read_exec(*exec);
        // A malformed exec section fails the whole user entry, not just the plugin.
        if (!config.ok())
            return std::move(config).error();
        auth->exec_ = std::move(config).value();
    }
    // The auth-provider is consulted only when the entry has no token of its own, and its id-token
    // wins over its access-token.
    if (auto provider = body.find("auth-provider");
        provider != body.end() && provider->is_object() && !auth->token_) {
        if (auto config = provider->find("config");
            config != provider->end() && config->is_object())
            auth->token_ = text_of(*config, "id-token") ? text_of(*config, "id-token")
                                                        : text_of(*config, "access-token");
    }
    auth->impersonate_user_ = text_of(body, "as");
    if (auto groups = body.find("as-groups"); groups != body.end() && groups->is_array())
        for (const auto& g : *groups)
            if (g.is_string())
                auth->impersonate_groups_.push_back(g.get<std::string>());
    return auth;
}

// Needs both certificate and key present. `credentials` calls it only with a certificate, and
// `parse_exec_credential` rejects one without the other. The same pair returns the existing pool.
KubeResult<net::HttpClient> Authenticator::pool_for(const ExecCredential& credential,
                                                    const net::HttpClient& base) {
    const auto& cert = *credential.client_certificate_data;
    const auto& key = *credential.client_key_data;
    {
        std::lock_guard lock(mutex_);
        if (certificate_pool_ && certificate_pool_->cert_pem == cert &&
            certificate_pool_->key_pem == key)
            return certificate_pool_->http;
    }
    // The base client's settings with only the client certificate and key replaced. The build runs
    // without the lock, so other requests are not held up.
    auto settings = base.settings();
    settings.tls.client_cert_pem = cert;
    settings.tls.client_key_pem = key;
    auto built = net::HttpClient::build(std::move(settings));
    if (!built.ok())
        return ClusterFailure::plugin_failure("exec plugin credential has a client certificate "
                                              "that cannot be used")
            .with_cause(built.error().text());
    std::lock_guard lock(mutex_);
    // Another request may have built one for the same pair meanwhile: keep a single pool.
    if (!certificate_pool_ || certificate_pool_->cert_pem != cert ||
        certificate_pool_->key_pem != key)
        certificate_pool_ = CertificatePool{cert, key, std::move(built).value()};
    return certificate_pool_->http;
}

asio::awaitable<KubeResult<RequestCredentials>>
Authenticator::credentials(const net::HttpClient& base) {
    net::Headers headers;
    net::HttpClient http = base;
    std::optional<std::string> bearer = token_;
    if (exec_) {
        // A copy taken under the lock, because the plugin run below awaits and the mutex must not
        // be held across it.
        std::optional<ExecCredential> cached;
        {
            std::lock_guard lock(mutex_);
            cached = cached_;
        }
        const auto now = std::chrono::system_clock::now();
        // Reruns when nothing is cached or expiry is within 10 s, so a credential expiring at
        // 12:00:00 is renewed from 11:59:50 on. One without an expiry stays until `invalidate`.
        // Concurrent callers may each run the plugin; the last one stored wins.
        if (!cached || (cached->expires && *cached->expires - expiry_margin <= now)) {
            // Named, capturing by reference: a lambda with owning captures inside the
            // co_await expression is destroyed twice by GCC 12.
            const ExecConfig& config = *exec_;
            auto run = [&config] { return run_exec_plugin(config, plugin_timeout); };
            auto ran = co_await runtime::run_blocking(auth_pool(), run);
            if (!ran.ok())
                co_return std::move(ran).error();
            cached = std::move(ran).value();
            std::lock_guard lock(mutex_);
            cached_ = cached;
        }
        // The plugin's token replaces `token_`. A plugin that gives only a certificate still sends
        // the kubeconfig's fixed token, if any, as the bearer.
        if (cached->token)
            bearer = cached->token;
        if (cached->client_certificate_data) {
            auto pool = pool_for(*cached, base);
            if (!pool.ok())
                co_return std::move(pool).error();
            http = std::move(pool).value();
        }
    } else if (token_file_) {
        std::optional<std::string> text;
        {
            std::lock_guard lock(mutex_);
            text = token_file_text_;
        }
        // The file is read only on the first request or after `invalidate`, so a rotated token is
        // picked up only after a 401.
        if (!text) {
            const std::string& path = *token_file_;
            auto read = [&path] { return read_file(path); };
            text = co_await runtime::run_blocking(auth_pool(), read);
            if (!text)
                co_return ClusterFailure::config_failure("the token file " + *token_file_ +
                                                         " cannot be read");
            // Removes the trailing newline token files usually end with, which would otherwise go
            // into the header.
            text = trimmed(std::move(*text));
            std::lock_guard lock(mutex_);
            token_file_text_ = text;
        }
        bearer = text;
    }
    // A bearer always takes precedence, and basic credentials are sent only without one, base64 of
    // "user:password".
    if (bearer)
        headers.emplace_back("Authorization", "Bearer " + *bearer);
    else if (basic_)
        headers.emplace_back("Authorization", "Basic " + common::base64_encode(basic_->first + ":" +
                                                                               basic_->second));
    if (impersonate_user_)
        headers.emplace_back("Impersonate-User", *impersonate_user_);
    // One Impersonate-Group header per group, in kubeconfig order.
    for (const auto& group : impersonate_groups_)
        headers.emplace_back("Impersonate-Group", group);
    co_return RequestCredentials{std::move(headers), std::move(http)};
}

// True only when a cached credential or file text was actually dropped and this authenticator uses
// an exec plugin or a token file. The certificate pool is kept, and it is replaced only when a
// renewal brings a different pair.
bool Authenticator::invalidate() {
    std::lock_guard lock(mutex_);
    const bool changed = cached_.has_value() || token_file_text_.has_value();
    cached_.reset();
    token_file_text_.reset();
    return changed && (exec_ || token_file_);
}

} // namespace velor::kube
