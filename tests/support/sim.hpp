// The cluster simulator (tests/sim) as a child process: start it on 127.0.0.1 with port 0,
// read its addresses and kubeconfig, seed objects and read its request log through its admin
// endpoint (plain HTTP/1.1 on its own port).
#pragma once

#include "support/process.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace velor::test {

// One plain HTTP/1.1 request to an admin endpoint on 127.0.0.1:port with a JSON body (null:
// none); the parsed JSON answer. Throws on a failed request or an error status.
nlohmann::json admin_request(const std::string& port, const std::string& method,
                             const std::string& target, const nlohmann::json& body = nullptr);

struct SimulatorOptions {
    std::vector<std::string> args; // extra options of sim.js (--version, --no-auto-run, ...)
};

class Simulator {
public:
    // Starts the simulator and waits for its address line. Throws std::runtime_error.
    static Simulator start(const SimulatorOptions& options = {});

    const std::string& url() const { return url_; }
    const std::string& admin_url() const { return admin_url_; }
    const std::string& kubeconfig() const { return kubeconfig_; }

    // One admin request; returns the parsed JSON answer. Throws on a failed request or status.
    nlohmann::json admin(const std::string& method, const std::string& target,
                         const nlohmann::json& body = nullptr);
    // Stores objects as the cluster holds them (one object, an array, or a List).
    nlohmann::json seed(const nlohmann::json& objects) {
        return admin("POST", "/objects", objects);
    }
    // The API requests received so far (method, path, query, headers, protocol, body, status).
    nlohmann::json requests() { return admin("GET", "/requests").at("items"); }
    void clear_requests() { admin("DELETE", "/requests"); }
    // Injects a fault: {"path": ..., "status": 500} or {"delayMs": ...} or {"drop": true}.
    void fault(const nlohmann::json& rule) { admin("POST", "/faults", rule); }

    void stop() { process_.stop(); }

private:
    Process process_;
    std::string url_;
    std::string admin_url_;
    std::string kubeconfig_;
    std::string admin_port_;
};

} // namespace velor::test
