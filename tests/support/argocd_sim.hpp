// The Argo CD simulator (tests/sim/argocd.js) as a child process on 127.0.0.1 with port 0:
// its API address, and its admin endpoint to seed applications and catalogues, inject faults
// and read the requests and changes it received.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace velor::test {

class ArgoSimulator {
public:
    // Starts it with extra options (--token TOKEN=user, --account user=password); throws
    // std::runtime_error when it does not come up.
    static ArgoSimulator start(const std::vector<std::string>& args = {});

    const std::string& url() const { return url_; }

    nlohmann::json admin(const std::string& method, const std::string& target,
                         const nlohmann::json& body = nullptr);
    // Stores applications (one object or an array); open event streams hear of them.
    void put_apps(const nlohmann::json& apps) { admin("POST", "/apps", apps); }
    void delete_app(const std::string& namespace_, const std::string& name) {
        admin("DELETE", "/apps/" + namespace_ + "/" + name);
    }
    // Catalogues, events, trees, logs, revisions, tokens, accounts (see argocd/server.js).
    void put_state(const nlohmann::json& state) { admin("POST", "/state", state); }
    // {"path": ..., "method": ..., "status": 500, "times": 1} or {"stall": true} / {"break": true}.
    void fault(const nlohmann::json& rule) { admin("POST", "/faults", rule); }
    nlohmann::json requests() { return admin("GET", "/requests").at("items"); }
    void clear_requests() { admin("DELETE", "/requests"); }
    // The changes it accepted: {"kind": "sync" | "terminate" | ..., "key", "body"}.
    nlohmann::json operations() { return admin("GET", "/operations").at("items"); }

private:
    Process process_;
    std::string url_;
    std::string admin_port_;
};

} // namespace velor::test
