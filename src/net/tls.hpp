// TLS for outbound connections: the trust (CA data or the system store), the client
// certificate, insecure mode, the name the certificate must match, and ALPN.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/net_error.hpp"
#include "net/stream.hpp"

namespace velor::net {

struct TlsSettings {
    std::optional<std::string> ca_pem;          // trusted CAs; none: the system store
    bool ca_beside_system = false;              // trust ca_pem and the system store
    std::optional<std::string> client_cert_pem; // certificate (chain) presented to the server
    std::optional<std::string> client_key_pem;
    bool insecure = false;                  // accept any server certificate
    std::optional<std::string> server_name; // name to verify (and send as SNI) instead of the host
    std::vector<std::string> alpn;          // offered protocols, e.g. {"h2", "http/1.1"}

    bool operator==(const TlsSettings&) const = default;
};

using TlsContext = std::shared_ptr<asio::ssl::context>;

// Builds the OpenSSL context once per settings; connections share it.
NetResult<TlsContext> make_tls_context(const TlsSettings& settings);

// Runs the client handshake over `inner`, verifying the certificate against `verify_name`
// (a DNS name or an IP address) unless the context is insecure. The returned stream carries
// the protocol chosen by ALPN.
asio::awaitable<NetResult<Stream>> tls_handshake(Stream inner, TlsContext context,
                                                 std::string verify_name, bool insecure);

// True when `host` is an IPv4 or IPv6 literal (brackets allowed).
bool is_ip_literal(std::string_view host);

} // namespace velor::net
