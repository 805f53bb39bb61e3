// Everything the audit sink sends goes through here: a client of its own (a total time-out of
// 20 seconds, the environment's proxies but not the app-wide proxy setting, server
// certificates checked against the system's trust store), the Authorization header for the
// configured auth, and fixed sentences for transport failures and answer statuses.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "audit/sink_config.hpp"
#include "audit_sink.hpp"
#include "error.hpp"
#include "net/http_client.hpp"

namespace velor::audit {

// A new client for one test or one delivery; internal "HTTP client not built." on failure.
Result<net::HttpClient> sink_http_client(std::chrono::milliseconds total_timeout);

// The request with the Authorization header of the auth; keyring "Enter the password or API
// key." when the auth needs a secret and there is none.
Result<net::Request> apply_sink_auth(net::Request request, const SinkConfig& config,
                                     const std::optional<std::string>& secret);

// A request that got no HTTP answer: tls, timeout or connection.
AppError classify_sink_error(const net::NetError& failure);

// Success for 2xx; unauthorized for 401 and 403; connection "The audit sink answered ..."
// otherwise.
Status check_sink_status(int status);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(int status);

// Sends the request and checks the answer's status; the body is read only when asked for.
boost::asio::awaitable<Result<std::string>> send_sink_request(const net::HttpClient& client,
                                                              net::Request request, bool read_body);

// audit_sink_test: probes `config` once (Loki's /ready, Elasticsearch's root). The stored
// secret is used only when no secret is typed and the stored settings have the same origin.
// Keyring calls run on `pool`. Gives the success sentence.
boost::asio::awaitable<Result<std::string>>
test_sink(const AuditSink& sink, const SinkConfig& config, std::optional<std::string> secret,
          boost::asio::thread_pool& pool, std::chrono::milliseconds timeout = sink_request_timeout);

} // namespace velor::audit
