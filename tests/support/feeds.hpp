// The feed server (tests/sim/feeds.js) as a child process: HTTPS on 127.0.0.1 with the test
// certificates, serving the news fixtures by path; routes are set and the request log is read
// through its admin port.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace velor::test {

class FeedServer {
public:
    // Serves files of tests/fixtures/news (routes name them). Throws std::runtime_error.
    static FeedServer start();

    // "https://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;
    // Replaces every route, or adds and replaces some: {"/path": {"file": ...}, ...}.
    void set_routes(const nlohmann::json& routes);
    void add_routes(const nlohmann::json& routes);
    // {"items": [{method, path, userAgent}], "maxInFlight": n}
    nlohmann::json requests();
    void clear_requests();
    void stop() { process_.stop(); }

private:
    Process process_;
    std::uint16_t port_ = 0;
    std::string admin_port_;
};

} // namespace velor::test
