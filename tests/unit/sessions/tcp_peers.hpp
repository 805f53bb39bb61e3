// Plain TCP for the forward tests: a server on 127.0.0.1 standing in for the pod's port (it
// answers each read with "echo:" and the bytes, and can close after its first answer), and a
// blocking client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velor::test {

inline int listen_on_loopback(std::uint16_t port = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    return fd;
}

inline std::uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

class EchoServer {
public:
    explicit EchoServer(bool close_after_answer = false)
        : fd_(listen_on_loopback()), close_after_answer_(close_after_answer) {
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (auto& worker : workers_)
            worker.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_of(fd_)); }
    // How many connections the other side has closed so far.
    int peer_closes() const { return peer_closes_.load(); }

private:
    void serve() {
        while (!stopping_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            workers_.emplace_back([this, client] { answer(client); });
        }
    }
    void answer(int client) {
        char buffer[65536];
        for (;;) {
            pollfd ready{client, POLLIN, 0};
            if (::poll(&ready, 1, 100) == 0) {
                if (stopping_)
                    break;
                continue;
            }
            auto n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) {
                ++peer_closes_;
                break;
            }
            std::string reply = "echo:" + std::string(buffer, static_cast<std::size_t>(n));
            if (::write(client, reply.data(), reply.size()) < 0 || close_after_answer_)
                break;
        }
        ::close(client);
    }

    int fd_;
    bool close_after_answer_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> peer_closes_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

// A blocking client of 127.0.0.1:port; nullopt when the connection is refused.
class TcpClient {
public:
    static std::optional<TcpClient> connect(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return TcpClient(fd);
    }
    TcpClient(TcpClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ~TcpClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Ends the sending side; the answer can still be read.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    void send(const std::string& text) {
        if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write failed");
    }
    // Reads until `expected` bytes arrived, the peer closed, or 20 s passed.
    std::string receive(std::size_t expected) {
        std::string out;
        while (out.size() < expected) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20000) <= 0)
                break;
            char buffer[4096];
            auto n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // True when the peer closed (a read gives 0) within 20 s.
    bool closed_by_peer() {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 20000) <= 0)
            return false;
        char byte;
        return ::read(fd_, &byte, 1) == 0;
    }

private:
    explicit TcpClient(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace velor::test
