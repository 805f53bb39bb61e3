// HTTP/1.1 over Beast: one exchange per connection at a time, kept-alive connections pooled
// per origin (no cap per host), bodies streamed in chunks straight from the socket.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/deadline.hpp"
#include "net/http_types.hpp"
#include "net/stream.hpp"

namespace velor::net {

struct IoTimeouts {
    std::optional<std::chrono::milliseconds> read;  // each read
    std::optional<std::chrono::milliseconds> write; // each write
};

using TimePoint = std::chrono::steady_clock::time_point;

class H1Connection {
public:
    // `stream` must run on `strand`, and so does everything done with this connection.
    explicit H1Connection(Stream stream);

    Stream stream;
    asio::any_io_executor strand;
    boost::beast::flat_buffer buffer;
    Deadline io_deadline;    // the current read or write
    Deadline total_deadline; // the whole request
    TimePoint idle_since{};
    bool reused = false;

    // True when the idle connection still looks open (the peer has not closed it).
    bool alive_while_idle() const;
};

using H1Release = std::function<void(std::unique_ptr<H1Connection>)>;

// Idle kept-alive connections by origin key. Thread-safe.
class H1Pool {
public:
    explicit H1Pool(std::chrono::seconds max_idle = std::chrono::seconds(90))
        : max_idle_(max_idle) {}
    ~H1Pool();
    std::unique_ptr<H1Connection> take(const std::string& key);
    void put(const std::string& key, std::unique_ptr<H1Connection> connection);
    std::size_t idle_count();

private:
    std::chrono::seconds max_idle_;
    std::mutex mutex_;
    std::map<std::string, std::vector<std::unique_ptr<H1Connection>>> idle_;
};

// Destroys a connection on its own strand (its deadlines and socket belong there).
void discard_connection(std::unique_ptr<H1Connection> connection);

// Sends `request` on `connection` and reads the response head. The body streams from the same
// connection; once it has been read to its end on a keep-alive connection, the connection is
// handed to `release`. `retryable` is set when a reused connection failed before any answer
// (the peer had closed it), so that the request may be sent again on a fresh one.
asio::awaitable<NetResult<Response>> h1_exchange(std::unique_ptr<H1Connection> connection,
                                                 const Request& request, const UrlParts& url,
                                                 IoTimeouts timeouts,
                                                 std::optional<TimePoint> deadline,
                                                 H1Release release, bool& retryable);

} // namespace velor::net
