/*
 * Launches the cluster simulator and reads its JSON start-up line for the API url, admin url and
 * kubeconfig. admin_request sends each admin call as one HTTP/1.1 exchange on a fresh connection
 * and returns the parsed JSON reply.
 */
#include "support/sim.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

namespace velor::test {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

Simulator Simulator::start(const SimulatorOptions& options) {
    std::vector<std::string> argv{"node", std::string(VELOR_SOURCE_DIR) + "/tests/sim/sim.js"};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    Simulator sim;
    sim.process_ = Process::start(argv);
    // Certificates are made at start-up; a loaded machine may take a few seconds.
    auto line = sim.process_.wait_for_line([](const std::string& l) { return l.starts_with("{"); },
                                           std::chrono::seconds(60));
    if (!line)
        throw std::runtime_error("cluster simulator did not start");
    auto info = nlohmann::json::parse(*line);
    sim.url_ = info.at("url").get<std::string>();
    sim.admin_url_ = info.at("adminUrl").get<std::string>();
    sim.kubeconfig_ = info.at("kubeconfig").get<std::string>();
    sim.admin_port_ = sim.admin_url_.substr(sim.admin_url_.rfind(':') + 1);
    return sim;
}

nlohmann::json Simulator::admin(const std::string& method, const std::string& target,
                                const nlohmann::json& body) {
    return admin_request(admin_port_, method, target, body);
}

nlohmann::json admin_request(const std::string& port, const std::string& method,
                             const std::string& target, const nlohmann::json& body) {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    boost::beast::tcp_stream stream(io);
    stream.connect(resolver.resolve("127.0.0.1", port));
    // 11 is HTTP/1.1 in Beast's version encoding.
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    if (!body.is_null())
        req.body() = body.dump();
    // Sets Content-Length, which is 0 when the body is null.
    req.prepare_payload();
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    boost::beast::error_code ec;
    // Shutdown errors are ignored because the answer is already read.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    // Any status of 400 or more throws with the answer's body in the message; an empty successful
    // body gives JSON null.
    if (res.result_int() >= 400)
        throw std::runtime_error("admin " + method + " " + target + ": " + res.body());
    return res.body().empty() ? nlohmann::json() : nlohmann::json::parse(res.body());
}

} // namespace velor::test
