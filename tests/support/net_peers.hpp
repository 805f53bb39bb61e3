// Real peers for network tests, each started on 127.0.0.1 and stopped with its handle: the
// Node.js servers of tests/peers (HTTP/1.1, HTTP/2 with ALPN, HTTPS proxy, WebSocket echo),
// tinyproxy and dante; plus certificates made per run with the openssl command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace velor::test {

// A CA, a server certificate for 127.0.0.1, localhost and alt.velor.test, a client
// certificate, and a second CA that signed none of them. Made once per process.
struct TestCerts {
    std::string dir;
    std::string ca_pem, other_ca_pem;
    std::string server_cert_pem, server_key_pem;
    std::string client_cert_pem, client_key_pem;
    std::string ca_file, server_cert_file, server_key_file;
};
const TestCerts& test_certs();

// A fresh folder under /tmp, removed when the test program ends.
std::string make_temp_dir(const std::string& prefix);

// A port that was free a moment ago, for servers that cannot listen on port 0.
std::uint16_t pick_free_port();
// Waits until 127.0.0.1:port accepts connections.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

struct Peer {
    Process process;
    std::uint16_t port = 0;
    std::string url(const std::string& scheme, const std::string& path = "",
                    const std::string& host = "127.0.0.1") const;
    void stop() { process.stop(); }
};

// tests/peers/server.js with these options ("mode", ...); TLS modes get the test certificates
// unless the options name others.
Peer start_node_peer(nlohmann::json options);
// tinyproxy on a free port; with `auth` ("user", "password") it demands basic auth;
// `connect_ports` limits the CONNECT ports it allows.
Peer start_tinyproxy(std::optional<std::pair<std::string, std::string>> auth = std::nullopt,
                     std::optional<std::uint16_t> only_connect_port = std::nullopt);
// dante on a free port; with `auth` it demands that user name and password (the user exists
// only in a private mount namespace of the server).
Peer start_dante(std::optional<std::pair<std::string, std::string>> auth = std::nullopt);

} // namespace velor::test
