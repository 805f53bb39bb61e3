/*
 * Runs an HTTP/2 client session on one stream, with nghttp2 in memory mode. read_loop feeds the
 * bytes it reads to nghttp2. The callbacks then fill the per-request H2Stream state (status,
 * headers, queued body chunks, end or error) and wake whoever is waiting on it. Outgoing frames
 * are pulled from nghttp2 by a single write_loop, started through flush. All Impl state is touched
 * only on strand_: the public H2Session calls and H2Body either post to the strand or run on it.
 * send submits a request and waits for the response head. H2Body then takes the chunks through
 * next_chunk, and consuming them returns flow-control window, because automatic window updates are
 * off. fail_all ends the session once and wakes every stream.
 */
#include "net/http2.hpp"

#include <deque>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "net/async_signal.hpp"
#include "net/deadline.hpp"
#include "net/http_client.hpp"
#include "runtime/run_on.hpp"

namespace velor::net {

namespace {

constexpr std::size_t read_size = 64 * 1024;
constexpr std::size_t write_batch = 64 * 1024;

// State for one request. It is shared by the session map, the waiting coroutine and the H2Body,
// and it outlives removal from streams_.
struct H2Stream {
    std::int32_t id = -1;
    int status = 0;
    Headers headers;
    bool headers_done = false;
    std::deque<std::string> chunks;
    // Bytes sitting in chunks that the reader has not taken yet. They are still counted against
    // the flow-control window.
    std::size_t queued = 0;
    bool ended = false;  // END_STREAM received: the body is complete
    bool closed = false; // nghttp2 closed the stream
    // Set once the H2Body is gone. Data arriving after that is acknowledged right away and not
    // stored.
    bool released = false;
    std::optional<NetError> error;
    // Set only when the server refused the stream before sending headers, meaning the request was
    // not processed.
    bool retryable = false;
    Wakeup wakeup;
    // Bytes of the request body, read in slices by read_body, with body_offset marking how much
    // has been sent.
    std::string request_body;
    std::size_t body_offset = 0;
    std::unique_ptr<Deadline> total;
};

// ASCII lowercasing. Each char is passed to tolower as unsigned char so that bytes above 127 are
// valid input.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Header names (already lowercased) that must not travel over HTTP/2. host is dropped because
// :authority carries it.
bool connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "host" || name == "te";
}

// A credential is sent never indexed: kept out of the connection's compression table (and any
// intermediary's), where the size of later compressed requests could reveal it.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    const std::uint8_t flags =
        is_credential_header(name) ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE;
    // The name/value pair points into the given strings without copying them, so those strings
    // must stay alive until the request is submitted.
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), flags};
}

} // namespace

// Half the read timeout, with the timeout capped at 60 s first. Example: 90000 ms is capped to
// 60000 and gives 30000 ms, while 20000 ms gives 10000 ms. With no read timeout the interval is 30
// s.
std::chrono::milliseconds
keep_alive_interval(std::optional<std::chrono::milliseconds> read_timeout) {
    if (!read_timeout)
        return std::chrono::seconds(30);
    auto capped = std::min(*read_timeout, std::chrono::milliseconds(60000));
    return capped / 2;
}

// Shared ownership lets the detached loops keep it alive through their self argument after the
// H2Session is dropped.
class H2Session::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(Stream stream, const Http2Settings& settings)
        : stream_(std::move(stream)), strand_(stream_.get_executor()), settings_(settings),
          ping_timer_(strand_), write_deadline_(strand_) {}
    ~Impl() {
        if (session_)
            nghttp2_session_del(session_);
    }

    NetStatus init();
    void begin();
    void close_on_strand(std::optional<NetError> reason);
    asio::awaitable<NetResult<Response>> send(std::shared_ptr<H2Session> owner, Request request,
                                              UrlParts url, IoTimeouts timeouts,
                                              std::optional<TimePoint> deadline, bool& retryable);
    asio::awaitable<NetResult<std::optional<std::string>>>
    next_chunk(std::shared_ptr<H2Stream> s, std::optional<std::chrono::milliseconds> read_timeout);
    void release(std::shared_ptr<H2Stream> s);

    Stream stream_;
    asio::any_io_executor strand_;
    Http2Settings settings_;
    std::optional<std::chrono::milliseconds> write_timeout_;
    // Atomic because usable() reads it from any thread. It goes false on GOAWAY, on exhausted
    // stream ids, or on failure.
    std::atomic<bool> usable_{true};

private:
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* user_data);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                             size_t len, void* user_data);
    static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                               void* user_data);
    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* data_flags, nghttp2_data_source* source, void*);

    std::shared_ptr<H2Stream> find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }
    void flush();
    asio::awaitable<void> write_loop(std::shared_ptr<Impl> self);
    asio::awaitable<void> read_loop(std::shared_ptr<Impl> self);
    asio::awaitable<void> ping_loop(std::shared_ptr<Impl> self);
    asio::awaitable<void> wait(const std::shared_ptr<H2Stream>& s,
                               std::optional<std::chrono::milliseconds> read_timeout);
    void consume(const std::shared_ptr<H2Stream>& s, std::size_t n);
    void fail_all(const NetError& error);
    void reset_stream(const std::shared_ptr<H2Stream>& s, NetError error);

    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    bool writing_ = false;
    bool closed_ = false;
    TimePoint last_read_ = std::chrono::steady_clock::now();
    asio::steady_timer ping_timer_;
    Deadline write_deadline_;
};

// Registers the callbacks with this as user data, then queues the client SETTINGS and the
// connection window. Nothing is sent until begin calls flush.
NetStatus H2Session::Impl::init() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Window updates are sent as the consumer takes data, so a slow reader slows the server.
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0)
        return NetError(FailureKind::connection,
                        fmt::format("HTTP/2 session set-up: {}", nghttp2_strerror(rv)));
    // Server push is turned off, and each stream's initial receive window is taken from the
    // settings.
    nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.stream_window},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<int32_t>(settings_.connection_window));
    return Done{};
}

// Needs shared_from_this, so it runs only after start has put the Impl into a shared_ptr. The
// first flush sends the preface and the queued SETTINGS.
void H2Session::Impl::begin() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, read_loop(self), asio::detached);
    if (settings_.ping_interval)
        asio::co_spawn(strand_, ping_loop(self), asio::detached);
    flush();
}

int H2Session::Impl::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                               size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                               void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    // Only HEADERS frames are used. Fields of PUSH_PROMISE and other frames are ignored.
    if (frame->hd.type != NGHTTP2_HEADERS)
        return 0;
    auto s = self->find(frame->hd.stream_id);
    if (!s || s->headers_done)
        return 0; // trailers are not used
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // atoi yields 0 for a status that is not numeric. Pseudo-headers other than :status are not
    // copied into the response headers.
    if (n == ":status")
        s->status = std::atoi(std::string(v).c_str());
    else if (!n.starts_with(':'))
        s->headers.emplace_back(std::string(n), std::string(v));
    return 0;
}

int H2Session::Impl::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    // GOAWAY stops new requests on this session. Streams already open keep running until they
    // close.
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        self->usable_ = false;
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
        return 0;
    auto s = self->find(frame->hd.stream_id);
    if (!s)
        return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->headers_done) {
        // A 1xx block is thrown away, so headers_done waits for the final response.
        if (s->status >= 100 && s->status < 200) {
            s->status = 0; // an informational answer: the real one follows
            s->headers.clear();
        } else {
            s->headers_done = true;
        }
    }
    // END_STREAM may come on HEADERS, for a response without a body, or on the last DATA frame.
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)
        s->ended = true;
    s->wakeup.notify();
    return 0;
}

int H2Session::Impl::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                                   const uint8_t* data, size_t len, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    auto s = self->find(stream_id);
    // Window updates are manual, so data that nobody will read must be consumed here, or it would
    // keep using the connection window and stall the other streams.
    if (!s || s->released) {
        // Nobody reads this stream any more: give the window back at once.
        nghttp2_session_consume(session, stream_id, len);
        return 0;
    }
    s->chunks.emplace_back(reinterpret_cast<const char*>(data), len);
    s->queued += len;
    s->wakeup.notify();
    return 0;
}

int H2Session::Impl::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                     void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    auto s = self->find(stream_id);
    if (!s)
        return 0;
    s->closed = true;
    // A stream that closed with an error code, or without END_STREAM, gets an error unless it
    // already has one, for example from a timeout.
    if (!s->error && (error_code != NGHTTP2_NO_ERROR || !s->ended)) {
        s->error =
            NetError(FailureKind::connection, fmt::format("HTTP/2 stream reset by the server: {}",
                                                          nghttp2_http2_strerror(error_code)));
        s->retryable = error_code == NGHTTP2_REFUSED_STREAM && !s->headers_done;
    }
    if (s->total)
        s->total->disarm();
    s->wakeup.notify();
    // Only the map entry is removed. Waiters and the body still hold the H2Stream and see closed
    // or error.
    self->streams_.erase(stream_id);
    return 0;
}

// Copies as much as nghttp2 asks for. Example: a 100000-byte body read in 16384-byte slices takes
// seven calls, and the seventh copies 1696 bytes and sets EOF.
ssize_t H2Session::Impl::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                   uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    auto n = std::min(length, s->request_body.size() - s->body_offset);
    std::memcpy(buf, s->request_body.data() + s->body_offset, n);
    s->body_offset += n;
    if (s->body_offset == s->request_body.size())
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

// writing_ keeps a single write_loop running. Frames queued while it runs are picked up by its
// next mem_send pass.
void H2Session::Impl::flush() {
    if (writing_ || closed_)
        return;
    writing_ = true;
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
}

asio::awaitable<void> H2Session::Impl::write_loop([[maybe_unused]] std::shared_ptr<Impl> self) {
    for (;;) {
        std::string out;
        // Collects frames until about 64 KiB. The last frame appended may take the batch past that
        // size.
        while (!closed_ && out.size() < write_batch) {
            const uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                fail_all(NetError(FailureKind::connection,
                                  fmt::format("HTTP/2 framing: {}", nghttp2_strerror(int(n)))));
                break;
            }
            if (n == 0)
                break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        // The loop ends when nghttp2 has nothing more to send. writing_ is then cleared, so the
        // next flush starts a new loop.
        if (out.empty() || closed_)
            break;
        IoErrorCode ec;
        if (write_timeout_)
            write_deadline_.arm(*write_timeout_,
                                [socket = stream_.socket()] { close_weak(socket); });
        co_await asio::async_write(stream_, asio::buffer(out),
                                   asio::redirect_error(asio::use_awaitable, ec));
        write_deadline_.disarm();
        if (ec) {
            fail_all(write_deadline_.expired()
                         ? NetError(FailureKind::timeout, "HTTP/2 write timed out")
                         : from_error_code(ec, "HTTP/2 write"));
            break;
        }
    }
    writing_ = false;
}

asio::awaitable<void> H2Session::Impl::read_loop([[maybe_unused]] std::shared_ptr<Impl> self) {
    std::string buffer(read_size, '\0');
    while (!closed_) {
        IoErrorCode ec;
        auto n = co_await stream_.async_read_some(asio::buffer(buffer),
                                                  asio::redirect_error(asio::use_awaitable, ec));
        // fail_all may have closed the session while the read was pending, and in that case the
        // read's result is ignored.
        if (closed_)
            co_return;
        if (ec) {
            fail_all(ec == asio::error::eof ? NetError(FailureKind::connection,
                                                       "HTTP/2 connection closed by the server")
                                            : from_error_code(ec, "HTTP/2 read"));
            co_return;
        }
        // Any read, a PING acknowledgement included, shows the connection is alive.
        last_read_ = std::chrono::steady_clock::now();
        auto rv =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer.data()), n);
        if (rv < 0) {
            fail_all(NetError(FailureKind::connection,
                              fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(int(rv)))));
            co_return;
        }
        // Handling input may queue SETTINGS acks, PING acks or WINDOW_UPDATEs, so a write is
        // started.
        flush();
        // nghttp2 wants neither to read nor to write once the session is finished, for example
        // after GOAWAY when every stream is done.
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
            fail_all(NetError(FailureKind::connection, "HTTP/2 connection ended by the server"));
            co_return;
        }
    }
}

asio::awaitable<void> H2Session::Impl::ping_loop([[maybe_unused]] std::shared_ptr<Impl> self) {
    while (!closed_) {
        IoErrorCode ec;
        ping_timer_.expires_after(*settings_.ping_interval);
        co_await ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closed_)
            co_return;
        // Without ping_while_idle, no PING is sent while no stream is open.
        if (!settings_.ping_while_idle && streams_.empty())
            continue;
        auto sent = std::chrono::steady_clock::now();
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        flush();
        ping_timer_.expires_after(settings_.ping_timeout);
        co_await ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closed_)
            co_return;
        // Any bytes read since the PING went out count as an answer. Example: with a 10 s
        // ping_timeout, a connection that stays silent for 10 s after the PING fails every stream.
        if (last_read_ < sent) {
            fail_all(NetError(FailureKind::timeout,
                              fmt::format("HTTP/2 connection silent for {} ms after a PING",
                                          settings_.ping_timeout.count())));
            co_return;
        }
    }
}

// Runs only once. Streams already ended keep their queued chunks and no error, so their bodies can
// still be read to the end.
void H2Session::Impl::fail_all(const NetError& error) {
    if (closed_)
        return;
    closed_ = true;
    usable_ = false;
    for (auto& [id, s] : streams_) {
        if (!s->ended && !s->error)
            s->error = error;
        s->closed = true;
        if (s->total)
            s->total->disarm();
        s->wakeup.notify();
    }
    streams_.clear();
    ping_timer_.cancel();
    write_deadline_.disarm();
    stream_.close();
}

void H2Session::Impl::close_on_strand(std::optional<NetError> reason) {
    if (closed_)
        return;
    // A close with no reason first queues a GOAWAY with NO_ERROR, then fails the open streams with
    // a generic message.
    if (!reason)
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    fail_all(reason.value_or(NetError(FailureKind::connection, "HTTP/2 connection closed")));
}

// The first error recorded is kept. RST_STREAM is sent only while both the stream and the session
// are still open.
void H2Session::Impl::reset_stream(const std::shared_ptr<H2Stream>& s, NetError error) {
    if (!s->error)
        s->error = std::move(error);
    if (!s->closed && !closed_) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        flush();
    }
    s->wakeup.notify();
}

// Each call arms a fresh timer, so the read timeout measures the gap between wakeups, not the
// whole wait for the response.
asio::awaitable<void> H2Session::Impl::wait(const std::shared_ptr<H2Stream>& s,
                                            std::optional<std::chrono::milliseconds> read_timeout) {
    Deadline deadline(strand_);
    if (read_timeout)
        deadline.arm(*read_timeout, [s] { s->wakeup.notify(); });
    co_await s->wakeup.wait(asio::use_awaitable);
    bool expired = deadline.expired();
    deadline.disarm();
    if (expired)
        reset_stream(s, NetError(FailureKind::timeout,
                                 fmt::format("no data for {} ms", read_timeout->count())));
}

// Returns window at the connection level always, and at the stream level only while nghttp2 still
// has the stream. flush sends the resulting WINDOW_UPDATE.
void H2Session::Impl::consume(const std::shared_ptr<H2Stream>& s, std::size_t n) {
    if (closed_ || n == 0)
        return;
    nghttp2_session_consume_connection(session_, n);
    if (!s->closed)
        nghttp2_session_consume_stream(session_, s->id, n);
    flush();
}

// Reads one response body of a session and releases the stream on destruction.
class H2Body final : public BodySource {
public:
    H2Body(std::shared_ptr<H2Session> owner, std::shared_ptr<H2Session::Impl> impl,
           std::shared_ptr<H2Stream> stream, std::optional<std::chrono::milliseconds> read_timeout)
        : owner_(std::move(owner)), impl_(std::move(impl)), stream_(std::move(stream)),
          read_timeout_(read_timeout) {}
    // Posted because destruction may happen on any thread. The lambda's copies keep both Impl and
    // stream alive until release runs.
    ~H2Body() override {
        asio::post(impl_->strand_, [impl = impl_, s = stream_] { impl->release(s); });
    }
    asio::awaitable<NetResult<std::optional<std::string>>> next() override {
        co_return co_await runtime::run_on(impl_->strand_,
                                           impl_->next_chunk(stream_, read_timeout_));
    }

private:
    std::shared_ptr<H2Session> owner_; // keeps the connection open while the body is read
    std::shared_ptr<H2Session::Impl> impl_;
    std::shared_ptr<H2Stream> stream_;
    std::optional<std::chrono::milliseconds> read_timeout_;
};

asio::awaitable<NetResult<std::optional<std::string>>>
H2Session::Impl::next_chunk(std::shared_ptr<H2Stream> s,
                            std::optional<std::chrono::milliseconds> read_timeout) {
    // Chunks are handed out before an end or an error is reported, so data received before a reset
    // still reaches the reader.
    while (s->chunks.empty() && !s->ended && !s->error && !s->closed)
        co_await wait(s, read_timeout);
    if (!s->chunks.empty()) {
        auto chunk = std::move(s->chunks.front());
        s->chunks.pop_front();
        s->queued -= chunk.size();
        consume(s, chunk.size());
        co_return std::optional<std::string>(std::move(chunk));
    }
    if (s->ended)
        co_return std::optional<std::string>();
    if (s->error)
        co_return *s->error;
    co_return NetError(FailureKind::connection, "HTTP/2 stream closed before the body ended");
}

// Runs once the body is dropped. The window for unread data is returned, and a stream still
// receiving is cancelled with RST_STREAM.
void H2Session::Impl::release(std::shared_ptr<H2Stream> s) {
    s->released = true;
    if (s->total)
        s->total->disarm();
    consume(s, s->queued);
    s->chunks.clear();
    s->queued = 0;
    if (!s->closed && !s->ended && !closed_) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        flush();
    }
}

asio::awaitable<NetResult<Response>>
H2Session::Impl::send(std::shared_ptr<H2Session> owner, Request request, UrlParts url,
                      IoTimeouts timeouts, std::optional<TimePoint> deadline, bool& retryable) {
    // Nothing has been sent yet, so the request can safely go to another connection.
    if (closed_ || !usable_) {
        retryable = true;
        co_return NetError(FailureKind::connection, "HTTP/2 connection is closed");
    }
    auto s = std::make_shared<H2Stream>();
    s->request_body = std::move(request.body);
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", request.method},
        {":scheme", url.secure ? "https" : "http"},
        {":authority", url.host_header()},
        {":path", url.target},
    };
    bool has_accept = false;
    for (auto& [name, value] : request.headers) {
        auto n = lower(name);
        if (connection_specific(n))
            continue;
        has_accept = has_accept || n == "accept";
        fields.emplace_back(std::move(n), value);
    }
    if (!has_accept)
        fields.emplace_back("accept", "*/*");
    // content-length is added only for a non-empty body, and only then is a data provider passed,
    // so a request without a body ends with its HEADERS frame.
    if (!s->request_body.empty())
        fields.emplace_back("content-length", std::to_string(s->request_body.size()));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
        nva.push_back(make_nv(n, v));
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = &Impl::read_body;
    auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                     s->request_body.empty() ? nullptr : &provider, s.get());
    if (id < 0) {
        // The session has run out of stream ids. The request was not sent, and a fresh connection
        // is needed.
        if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
            usable_ = false;
            retryable = true;
        }
        co_return NetError(FailureKind::connection,
                           fmt::format("HTTP/2 request: {}", nghttp2_strerror(id)));
    }
    s->id = id;
    streams_[id] = s;
    if (deadline) {
        s->total = std::make_unique<Deadline>(strand_);
        auto left = std::max(*deadline - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
        // The timer holds weak pointers, so it keeps neither the session nor the stream alive. It
        // does nothing once either one is gone.
        std::weak_ptr<Impl> weak_self = weak_from_this();
        std::weak_ptr<H2Stream> weak_stream = s;
        s->total->arm(left, [weak_self, weak_stream] {
            auto self = weak_self.lock();
            auto stream = weak_stream.lock();
            if (self && stream)
                self->reset_stream(stream, NetError(FailureKind::timeout, "request timed out"));
        });
    }
    flush();
    // Waits for the final response head, an error or a close, each wait limited by the read
    // timeout.
    while (!s->headers_done && !s->error && !s->closed)
        co_await wait(s, timeouts.read);
    if (s->error) {
        retryable = s->retryable;
        co_return *s->error;
    }
    if (!s->headers_done)
        co_return NetError(FailureKind::connection, "HTTP/2 stream closed before the response");
    Response response;
    response.status = s->status;
    response.headers = s->headers;
    response.protocol = "h2";
    response.body =
        std::make_unique<H2Body>(std::move(owner), shared_from_this(), s, timeouts.read);
    co_return std::move(response);
}

// init runs before any loop starts, so a setup failure returns an error with nothing running.
// begin is then posted to the strand.
NetResult<std::shared_ptr<H2Session>> H2Session::start(Stream stream,
                                                       const Http2Settings& settings) {
    auto impl = std::make_shared<Impl>(std::move(stream), settings);
    auto ready = impl->init();
    if (!ready.ok())
        return std::move(ready).error();
    asio::post(impl->strand_, [impl] { impl->begin(); });
    return std::shared_ptr<H2Session>(new H2Session(impl));
}

// Posted so the shutdown runs on the strand. The captured Impl outlives this object until
// close_on_strand has run.
H2Session::~H2Session() {
    asio::post(impl_->strand_, [impl = impl_] { impl->close_on_strand(std::nullopt); });
}

asio::awaitable<NetResult<Response>> H2Session::send(const Request& request, const UrlParts& url,
                                                     IoTimeouts timeouts,
                                                     std::optional<TimePoint> deadline,
                                                     bool& retryable) {
    retryable = false;
    // The owner pointer goes into the response body, so the session is not closed while a body is
    // still being read.
    auto owner = shared_from_this();
    auto on_strand = impl_->send(std::move(owner), request, url, timeouts, deadline, retryable);
    co_return co_await runtime::run_on(impl_->strand_, std::move(on_strand));
}

// Reads the atomic flag without going through the strand.
bool H2Session::usable() const {
    return impl_->usable_;
}

void H2Session::close() {
    asio::post(impl_->strand_, [impl = impl_] { impl->close_on_strand(std::nullopt); });
}

} // namespace velor::net
