// Failures of the network stack: a structured category beside the text, so callers classify
// by what happened rather than by searching the words of a message.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error.hpp"

namespace velor::net {

enum class FailureKind {
    dns,        // the host name could not be resolved
    tls,        // handshake, certificate or TLS set-up failure
    timeout,    // a connect, read, write or total deadline passed
    refused,    // the peer refused the TCP connection
    proxy,      // the proxy refused, failed or answered something unusable
    status,     // the server answered with an error status
    connection, // anything else on the wire (reset, closed early, protocol error)
    invalid,    // the request itself cannot be made (bad URL, bad option)
};

std::string_view failure_kind_name(FailureKind kind);

class NetError {
public:
    NetError(FailureKind kind, std::string text, int status = 0)
        : kind_(kind), text_(std::move(text)), status_(status) {}

    FailureKind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    int status() const { return status_; } // the HTTP status for kind status, else 0

    // Prefixes context ("connecting to proxy: ...") while keeping the category.
    NetError with_context(std::string_view context) const;

    // The AppError a caller shows when it has no more specific wording: the code follows the
    // category and the text becomes the (redacted) detail.
    AppError to_app_error() const;

    bool operator==(const NetError&) const = default;

private:
    FailureKind kind_;
    std::string text_;
    int status_;
};

// A failure from an error code of the socket, resolver or TLS layer, with the operation it
// interrupted ("connect", "read", ...).
NetError from_error_code(const boost::system::error_code& ec, std::string_view operation);

// A value or a NetError.
template <class T> class [[nodiscard]] NetResult {
public:
    // Asio needs a default value to pass along with an exception; it is never a success.
    NetResult() : v_(std::in_place_index<1>, NetError(FailureKind::connection, "no result")) {}
    NetResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    NetResult(NetError e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const NetError& error() const& { return std::get<1>(v_); }
    NetError&& error() && { return std::get<1>(std::move(v_)); }

    Result<T> to_result() && {
        if (ok())
            return std::move(*this).value();
        return error().to_app_error();
    }

private:
    std::variant<T, NetError> v_;
};

struct Done {};
using NetStatus = NetResult<Done>;

} // namespace velor::net

#define VELOR_NET_CO_TRY(decl, expr)                                                               \
    VELOR_TRY_IMPL(VELOR_CONCAT(velor_net_try_, __LINE__), decl, expr, co_return )
#define VELOR_NET_CO_CHECK(expr)                                                                   \
    do {                                                                                           \
        auto velor_net_check_ = (expr);                                                            \
        if (!velor_net_check_.ok())                                                                \
            co_return std::move(velor_net_check_).error();                                         \
    } while (0)
