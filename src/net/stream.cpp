/*
 * Provides the plain-TCP bottom layer of Stream: TcpImpl passes reads, writes and closes straight
 * to a shared socket, and from_socket wraps a socket in it.
 */
#include "net/stream.hpp"

namespace velor::net {

namespace {

class TcpImpl final : public StreamImpl {
public:
    explicit TcpImpl(std::shared_ptr<asio::ip::tcp::socket> socket) : socket_(std::move(socket)) {}

    asio::any_io_executor executor() override { return socket_->get_executor(); }
    void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
        socket_->async_read_some(buffer, std::move(handler));
    }
    void write_some(ConstBufferList buffers, IoHandler handler) override {
        socket_->async_write_some(buffers, std::move(handler));
    }
    void close() override { close_weak(socket_); }
    bool is_open() const override { return socket_->is_open(); }
    std::weak_ptr<asio::ip::tcp::socket> socket() override { return socket_; }

private:
    // Held by shared_ptr so socket() can hand out weak references that deadlines use to close it
    // without owning it.
    std::shared_ptr<asio::ip::tcp::socket> socket_;
};

} // namespace

Stream Stream::from_socket(asio::ip::tcp::socket socket) {
    return from_socket(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
}

Stream Stream::from_socket(std::shared_ptr<asio::ip::tcp::socket> socket) {
    IoErrorCode ignored;
    // Turns off Nagle batching so small writes go out at once; a failure to set the option is
    // ignored.
    socket->set_option(asio::ip::tcp::no_delay(true), ignored);
    return Stream(std::make_unique<TcpImpl>(std::move(socket)));
}

} // namespace velor::net
