// Shared pieces of the audit tests: a temporary folder, entries to write, and the fake audit
// sink of tests/fakes/audit_sink (Loki and Elasticsearch on one Node.js server) with a small
// blocking client for its admin endpoints.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/entry.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"

namespace velor::audit::test {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        for (;;) {
            path_ = fs::temp_directory_path() / ("velor-audit-" + std::to_string(rd()));
            if (fs::create_directory(path_))
                break;
        }
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline void append_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// A complete entry with fixed values; `name` tells entries apart.
inline AuditEntry sample_entry(const std::string& name, std::string time = "2025-03-04T10:15:30Z") {
    AuditEntry entry;
    entry.time = std::move(time);
    entry.user = "alice";
    entry.cluster_id = "c1";
    entry.cluster_name = "Cluster One";
    entry.environment = Environment::test;
    entry.action = "apply";
    entry.group = "apps";
    entry.version = "v1";
    entry.kind = "Deployment";
    entry.namespace_ = "default";
    entry.name = name;
    entry.force = false;
    entry.change_hash = std::string(64, 'a');
    return entry;
}

inline std::string entry_line(const AuditEntry& entry) {
    std::string line;
    write_audit_entry_json(entry, line);
    return line + "\n";
}

// Lines "e0".."e{count-1}" (after `first`), each a complete entry with its line feed.
inline std::string entry_lines(int count, int first = 0) {
    std::string text;
    for (int i = first; i < first + count; ++i)
        text += entry_line(sample_entry("e" + std::to_string(i)));
    return text;
}

// The text before the first line feed.
inline std::string split_first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Runs a coroutine on the runtime and waits for its result.
template <class T> T run_coroutine(runtime::Runtime& runtime, boost::asio::awaitable<T> work) {
    return velor::test::run_async(runtime, std::move(work));
}

// One HTTP/1.1 exchange with Connection: close; the body of the answer.
inline std::string http_exchange(std::uint16_t port, const std::string& method,
                                 const std::string& path, const std::string& body = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot reach the fake sink's admin port");
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Connection: close\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[65536];
    for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto split = answer.find("\r\n\r\n");
    return split == std::string::npos ? std::string() : answer.substr(split + 4);
}

// The fake sink, started on 127.0.0.1 for one test and stopped with it.
class FakeSink {
public:
    // With `tls`, the sink serves HTTPS with that key and certificate (PEM files).
    explicit FakeSink(std::optional<std::pair<std::string, std::string>> tls = std::nullopt) {
        nlohmann::json options = nlohmann::json::object();
        if (tls)
            options["tls"] = {{"key", tls->first}, {"cert", tls->second}};
        process_ = velor::test::Process::start(
            {"node", std::string(VELOR_SOURCE_DIR) + "/tests/fakes/audit_sink/server.js",
             options.dump()});
        auto line = process_.wait_for_line(
            [](const std::string& l) { return l.find("\"port\"") != std::string::npos; },
            std::chrono::seconds(30));
        if (!line)
            throw std::runtime_error("the fake sink did not start");
        auto ports = nlohmann::json::parse(*line);
        port_ = ports.at("port").get<std::uint16_t>();
        admin_ = ports.at("admin").get<std::uint16_t>();
    }

    std::string url(const std::string& scheme = "http", const std::string& path = "") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::uint16_t port() const { return port_; }

    // Every request so far: [{method, path, headers, body}].
    nlohmann::json requests() const {
        return nlohmann::json::parse(http_exchange(admin_, "GET", "/__admin/requests"));
    }
    // {documents: [{index, id, source}], loki: [{stream, ts, line}], indexed}.
    nlohmann::json store() const {
        return nlohmann::json::parse(http_exchange(admin_, "GET", "/__admin/store"));
    }
    // Queues behaviours for the next requests (see server.js).
    void script(const nlohmann::json& behaviours) const {
        http_exchange(admin_, "POST", "/__admin/script", behaviours.dump());
    }

private:
    velor::test::Process process_;
    std::uint16_t port_ = 0;
    std::uint16_t admin_ = 0;
};

} // namespace velor::audit::test
