// Kubeconfig authentication: the credentials a user entry gives (bearer token, token file,
// basic, exec credential plugin with its cached credential, auth-provider token) and the
// impersonation headers, turned into the headers of each request, and the client certificate
// an exec plugin gives, presented by the connections of that request.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kube/errors.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "runtime/clock.hpp"

namespace velor::kube {

struct ExecConfig {
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string api_version = "client.authentication.k8s.io/v1";
    std::optional<std::string> install_hint;
};

// The credential an exec plugin printed.
struct ExecCredential {
    std::optional<std::string> token;
    std::optional<std::string> client_certificate_data;
    std::optional<std::string> client_key_data;
    std::optional<runtime::WallTime> expires;
};

// Reads an ExecCredential document; the failure text says what is wrong.
KubeResult<ExecCredential> parse_exec_credential(std::string_view text);

// What the next request goes with: its credential headers and the pool that sends it.
struct RequestCredentials {
    net::Headers headers;
    net::HttpClient http;
};

class Authenticator {
public:
    // From the kubeconfig user entry's body (none: no credentials).
    static KubeResult<std::shared_ptr<Authenticator>>
    from_user(const std::optional<nlohmann::json>& user);

    // The Authorization and Impersonate-* headers for the next request, and its pool: `base`
    // (the client's, with the kubeconfig's TLS) unless the plugin's credential carries a client
    // certificate, which then takes the place of the kubeconfig's in a pool of its own. May run
    // the plugin.
    boost::asio::awaitable<KubeResult<RequestCredentials>> credentials(const net::HttpClient& base);
    // After a 401: forget the cached plugin credential and token file text, so the next
    // request asks again. False when nothing could change (a fixed token).
    bool invalidate();

    bool uses_exec() const { return exec_.has_value(); }

private:
    std::optional<std::string> token_;
    std::optional<std::string> token_file_;
    std::optional<std::pair<std::string, std::string>> basic_;
    std::optional<ExecConfig> exec_;
    std::optional<std::string> impersonate_user_;
    std::vector<std::string> impersonate_groups_;

    // The pool presenting a plugin's certificate, with the pair it was built for: a renewal
    // that brings another pair gets a new pool, so new connections present the new one.
    struct CertificatePool {
        std::string cert_pem;
        std::string key_pem;
        net::HttpClient http;
    };
    KubeResult<net::HttpClient> pool_for(const ExecCredential& credential,
                                         const net::HttpClient& base);

    std::mutex mutex_; // guards the cached state below, never held across an await
    std::optional<ExecCredential> cached_;
    std::optional<std::string> token_file_text_;
    std::optional<CertificatePool> certificate_pool_;
};

// Runs the plugin and reads its credential. The command is looked up on PATH and then on the
// PATH of the user's login shell; a missing program names the command and the install hint.
KubeResult<ExecCredential> run_exec_plugin(const ExecConfig& config,
                                           std::chrono::milliseconds timeout);

// The program's PATH followed by the folders of the login shell's PATH it lacks: what other
// tools that start exec plugins themselves (Helm) search.
std::string search_path_with_login_shell();

} // namespace velor::kube
