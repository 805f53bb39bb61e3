/*
 * Turns Asio and TLS error codes into NetError values with a FailureKind, names each kind, and
 * maps a NetError onto the AppError shown to users. from_error_code classifies through kind_of and
 * prefixes the operation that failed. with_context adds more prefixes without touching kind or
 * status. to_app_error then picks the message by kind and keeps all of that text as the detail.
 */
#include "net/net_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>

namespace velor::net {

namespace asio = boost::asio;

std::string_view failure_kind_name(FailureKind kind) {
    switch (kind) {
    case FailureKind::dns:
        return "dns";
    case FailureKind::tls:
        return "tls";
    case FailureKind::timeout:
        return "timeout";
    case FailureKind::refused:
        return "refused";
    case FailureKind::proxy:
        return "proxy";
    case FailureKind::status:
        return "status";
    case FailureKind::connection:
        return "connection";
    case FailureKind::invalid:
        return "invalid";
    }
    // Reached only for a value outside the enumerators, which is then named like connection.
    return "connection";
}

NetError NetError::with_context(std::string_view context) const {
    return NetError(kind_, fmt::format("{}: {}", context, text_), status_);
}

AppError NetError::to_app_error() const {
    auto make = [&](ErrorCode code, std::string_view message) {
        return AppError::make(code, message).with_detail(text_);
    };
    switch (kind_) {
    case FailureKind::dns:
        return make(ErrorCode::dns, "The host name could not be resolved.");
    case FailureKind::tls:
        return make(ErrorCode::tls, "The secure connection could not be set up.");
    case FailureKind::timeout:
        return make(ErrorCode::timeout, "The server did not answer in time.");
    case FailureKind::refused:
        // Refused and status both map to ErrorCode::connection, and only the message tells them
        // apart. For status the message carries the HTTP code, e.g. 503 gives "The server returned
        // an error (503)."
        return make(ErrorCode::connection, "The server refused the connection.");
    case FailureKind::proxy:
        return make(ErrorCode::proxy, "The connection through the proxy failed.");
    case FailureKind::status:
        return make(ErrorCode::connection,
                    fmt::format("The server returned an error ({}).", status_));
    case FailureKind::invalid:
        return make(ErrorCode::invalid_input, "The request is not valid.");
    case FailureKind::connection:
        // Breaks out so that connection and any out-of-range value share the fallback below.
        break;
    }
    return make(ErrorCode::connection, "The connection failed.");
}

namespace {

FailureKind kind_of(const boost::system::error_code& ec) {
    if (ec.category() == asio::error::get_netdb_category() ||
        ec.category() == asio::error::get_addrinfo_category())
        return FailureKind::dns;
    if (ec == asio::error::connection_refused)
        return FailureKind::refused;
    if (ec == asio::error::timed_out)
        return FailureKind::timeout;
    // Checked before the TLS categories because stream_truncated belongs to the TLS stream
    // category. A peer that closes without a TLS shutdown therefore counts as a lost connection,
    // not a TLS failure.
    if (ec == asio::ssl::error::stream_truncated)
        return FailureKind::connection;
    if (ec.category() == asio::error::get_ssl_category() ||
        ec.category() == asio::ssl::error::get_stream_category())
        return FailureKind::tls;
    return FailureKind::connection;
}

} // namespace

NetError from_error_code(const boost::system::error_code& ec, std::string_view operation) {
    return NetError(kind_of(ec), fmt::format("{}: {}", operation, ec.message()));
}

} // namespace velor::net
