// The log-store simulator (tests/sim/logstores.js) as a child process: a Loki, Elasticsearch or
// OpenSearch on 127.0.0.1 (plain http or TLS with the test CA), seeded and inspected through
// its admin port.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace velor::test {

class StoreSimulator {
public:
    // kind: "loki", "elasticsearch" or "openSearch". Throws std::runtime_error.
    static StoreSimulator start(const std::string& kind, bool tls = false);

    std::uint16_t port() const { return port_; }
    // "http(s)://<host>:<port>"
    std::string url(const std::string& host = "127.0.0.1") const;

    nlohmann::json admin(const std::string& method, const std::string& target,
                         const nlohmann::json& body = nullptr);
    // [{"time": ms or ns or RFC 3339, "labels": {...}, "line": "..."}]
    void seed(const nlohmann::json& lines) { admin("POST", "/lines", lines); }
    void fault(const nlohmann::json& rule) { admin("POST", "/faults", rule); }
    void clear_faults() { admin("DELETE", "/faults"); }
    nlohmann::json requests() { return admin("GET", "/requests").at("items"); }
    void clear_requests() { admin("DELETE", "/requests"); }
    void stop() { process_.stop(); }

private:
    Process process_;
    std::uint16_t port_ = 0;
    std::string admin_port_;
    bool tls_ = false;
};

} // namespace velor::test
