// The model-provider simulator (tests/sim/providers.js) as a child process on 127.0.0.1 with
// port 0: the streaming APIs of the chat-completions providers (OpenAI, xAI, OpenAI-compatible
// base addresses), Anthropic Messages and Gemini, answering from scripted answers queued
// through its admin endpoint, which also returns the requests received (headers included).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace velor::test {

class ProviderSimulator {
public:
    // Extra options: --key API_KEY (only these keys are taken), --tls KEY_FILE CERT_FILE.
    // Throws std::runtime_error when it does not come up.
    static ProviderSimulator start(const std::vector<std::string>& args = {});

    // "http://127.0.0.1:<port>": the host part of every provider endpoint; an OpenAI-compatible
    // base address is this followed by any path prefix ("/compat/v1").
    const std::string& url() const { return url_; }

    nlohmann::json admin(const std::string& method, const std::string& target,
                         const nlohmann::json& body = nullptr);
    // Queues one scripted answer or an array of them, taken in order by the next requests:
    // {"text", "toolCalls": [{"name", "arguments"}], "usage": {"input", "output"}, "thinking"},
    // or a fault: {"status": 429, "message", "retryAfter"}, "cutAfter", "stallAfter",
    // "chunkBytes", "crlf", "streamError", "raw" (see tests/sim/lib/providers.js).
    void queue(const nlohmann::json& answers) { admin("POST", "/answers", answers); }
    // Only these API keys are taken from now on; others get a 401.
    void require_keys(const std::vector<std::string>& keys) {
        admin("PUT", "/keys", {{"keys", keys}});
    }
    // The requests received: {method, path, query, headers, rawHeaders, body, format, model}.
    nlohmann::json requests() { return admin("GET", "/requests").at("items"); }
    // Forgets queued answers, recorded requests and required keys.
    void reset() { admin("POST", "/reset"); }
    int stop() { return process_.stop(); }

private:
    Process process_;
    std::string url_;
    std::string admin_port_;
};

} // namespace velor::test
