// One byte stream for every connection, whatever lies beneath it (a TCP socket, TLS over TCP,
// TLS through a TLS proxy tunnel): HTTP/1.1, HTTP/2 and WebSocket code runs over this type.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace velor::net {

namespace asio = boost::asio;
using IoErrorCode = boost::system::error_code;
using IoHandler = asio::any_completion_handler<void(IoErrorCode, std::size_t)>;

// A few buffers of a gather write, copied by value into the layer below.
struct ConstBufferList {
    std::array<asio::const_buffer, 16> items;
    std::size_t count = 0;
    const asio::const_buffer* begin() const { return items.data(); }
    const asio::const_buffer* end() const { return items.data() + count; }
};

class StreamImpl {
public:
    virtual ~StreamImpl() = default;
    virtual asio::any_io_executor executor() = 0;
    virtual void read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write_some(ConstBufferList buffers, IoHandler handler) = 0;
    // Closes the socket at the bottom: every pending operation completes with an error.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // The socket at the bottom, for deadlines that must close it from outside.
    virtual std::weak_ptr<asio::ip::tcp::socket> socket() = 0;
};

// A movable handle that satisfies Asio's AsyncReadStream and AsyncWriteStream.
class Stream {
public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = Stream;

    Stream() = default;
    explicit Stream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

    // A plain TCP socket; its executor should be a strand that owns the connection.
    static Stream from_socket(asio::ip::tcp::socket socket);
    static Stream from_socket(std::shared_ptr<asio::ip::tcp::socket> socket);

    executor_type get_executor() { return impl_->executor(); }
    lowest_layer_type& lowest_layer() { return *this; }
    bool valid() const { return impl_ != nullptr; }
    bool is_open() const { return impl_ && impl_->is_open(); }
    void close() {
        if (impl_)
            impl_->close();
    }
    std::weak_ptr<asio::ip::tcp::socket> socket() const {
        return impl_ ? impl_->socket() : std::weak_ptr<asio::ip::tcp::socket>();
    }
    // The protocol the TLS layer agreed on by ALPN ("h2", "http/1.1"), empty when none.
    const std::string& alpn() const { return alpn_; }
    void set_alpn(std::string alpn) { alpn_ = std::move(alpn); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            first = asio::mutable_buffer(*it);
            if (first.size() > 0)
                break;
        }
        return asio::async_initiate<Token, void(IoErrorCode, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) {
                impl_->read_some(b, IoHandler(std::move(handler)));
            },
            token, first);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        ConstBufferList list;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && list.count < list.items.size(); ++it) {
            asio::const_buffer b(*it);
            if (b.size() > 0)
                list.items[list.count++] = b;
        }
        return asio::async_initiate<Token, void(IoErrorCode, std::size_t)>(
            [this](auto handler, ConstBufferList l) {
                impl_->write_some(l, IoHandler(std::move(handler)));
            },
            token, list);
    }

private:
    std::unique_ptr<StreamImpl> impl_;
    std::string alpn_;
};

// Closes the socket (if it still exists) beneath a stream: pending operations then fail.
inline void close_weak(const std::weak_ptr<asio::ip::tcp::socket>& socket) {
    if (auto s = socket.lock()) {
        IoErrorCode ignored;
        s->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        s->close(ignored);
    }
}

} // namespace velor::net
