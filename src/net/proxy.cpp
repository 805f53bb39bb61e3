/*
 * Reads proxy addresses into ProxySettings, masks and describes them for messages, and opens a
 * tunnel through a proxy over a stream that is already connected, by HTTP CONNECT or by the SOCKS5
 * handshake. Both tunnel functions write a request and read the proxy's answer on the same stream.
 * They return Done only once the stream is positioned at the first tunnelled byte. Every failure
 * they return has kind proxy, and its text starts with describe_proxy, which holds no credentials.
 */
#include "net/proxy.hpp"

#include "common/base64.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace velor::net {

namespace {

// Every message names the proxy through describe_proxy, so the user name and password stay out of
// error text.
NetError proxy_error(const ProxySettings& proxy, std::string_view text) {
    return NetError(FailureKind::proxy, fmt::format("proxy {}: {}", describe_proxy(proxy), text));
}

// Keeps the operation and system message from from_error_code but replaces its kind with proxy. A
// refused or reset connection to the proxy is therefore not reported as a failure of the target.
NetError proxy_io_error(const ProxySettings& proxy, const IoErrorCode& ec, std::string_view what) {
    auto base = from_error_code(ec, what);
    // A deadline that closed the socket is reported by the caller as a time-out.
    return NetError(FailureKind::proxy,
                    fmt::format("proxy {}: {}", describe_proxy(proxy), base.text()));
}

std::optional<std::uint16_t> default_port(ProxyKind kind) {
    switch (kind) {
    case ProxyKind::http:
        return 80;
    case ProxyKind::https:
        return 443;
    case ProxyKind::socks5:
        return 1080;
    }
    return std::nullopt;
}

std::string_view scheme_name(ProxyKind kind) {
    switch (kind) {
    case ProxyKind::http:
        return "http";
    case ProxyKind::https:
        return "https";
    case ProxyKind::socks5:
        return "socks5";
    }
    return "http";
}

} // namespace

namespace {

// Why a proxy address that is no URL cannot be read, in words (the URL parser only says
// "mismatch" or "leftover").
std::string unreadable_proxy_reason(std::string_view text) {
    // Finds the first control character, space, non-ASCII byte or character a URL may not hold
    // unescaped. Any of these is reported before the structural causes.
    auto bad = std::find_if(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' ||
               c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
    });
    if (bad != text.end())
        return "the proxy address contains a space or a character not allowed in an address";
    auto scheme_end = text.find("://");
    auto rest = scheme_end == std::string_view::npos ? text : text.substr(scheme_end + 3);
    if (scheme_end != std::string_view::npos && scheme_end == 0)
        return "the proxy address has \"://\" without a scheme before it";
    // The authority ends at the first '/', '?' or '#'. Anything up to the last '@' is dropped as
    // user information, so an '@' in a password is not taken for the host.
    auto host_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, host_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host_part = authority;
    std::optional<std::string_view> port;
    // A bracketed IPv6 host owns its colons, and a port exists only when ':' follows ']'. So
    // "[::1]:x" yields port "x" and the port message below.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return "the proxy address opens an IPv6 address with \"[\" but does not close it";
        host_part = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host_part = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host_part.empty())
        return "the proxy address has no host";
    // Only a missing or non-digit port is detected here. A numeric port with a wrong value, such
    // as "99999", falls through to the generic form message.
    if (port && (port->empty() || !std::all_of(port->begin(), port->end(),
                                               [](char c) { return c >= '0' && c <= '9'; })))
        return "the port of the proxy address is not a number from 1 to 65535";
    return "the proxy address is not of the form [scheme://][user:password@]host[:port]";
}

} // namespace

// Lowers the scheme and maps socks5h onto the same kind as socks5. Strips IPv6 brackets and
// percent-decodes the host and credentials.
NetResult<ProxySettings> parse_proxy_url(std::string_view url) {
    std::string text(url);
    // An address without a scheme (10.1.2.3:3128, [::1]:3128, proxy.example) is an http proxy.
    if (text.find("://") == std::string::npos)
        text = "http://" + text;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return NetError(FailureKind::invalid, unreadable_proxy_reason(text));
    auto u = *parsed;
    ProxySettings proxy;
    std::string scheme(u.scheme());
    for (auto& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "http")
        proxy.kind = ProxyKind::http;
    else if (scheme == "https")
        proxy.kind = ProxyKind::https;
    else if (scheme == "socks5" || scheme == "socks5h")
        proxy.kind = ProxyKind::socks5;
    else
        return NetError(FailureKind::invalid,
                        fmt::format("the proxy scheme {} is not supported (use http, https or "
                                    "socks5)",
                                    scheme));
    proxy.host = std::string(u.encoded_host_address().decode());
    // Brackets are removed so the host is the bare IPv6 address; describe_proxy puts them back
    // whenever the host contains ':'.
    if (proxy.host.size() > 2 && proxy.host.front() == '[')
        proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
    if (proxy.host.empty())
        return NetError(FailureKind::invalid, "the proxy address has no host");
    if (u.has_port()) {
        auto digits = u.port();
        // An empty port, as in "proxy:", and a port_number() of 0 are both refused with the same
        // message.
        bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
        if (!number || u.port_number() == 0)
            return NetError(FailureKind::invalid,
                            "the port of the proxy address is not a number from 1 to 65535");
        proxy.port = u.port_number();
    } else {
        proxy.port = *default_port(proxy.kind);
    }
    // A user without a password leaves password unset; both tunnels then send an empty password.
    if (u.has_userinfo()) {
        proxy.username = std::string(u.encoded_user().decode());
        if (u.has_password())
            proxy.password = std::string(u.encoded_password().decode());
    }
    return proxy;
}

std::string mask_proxy_user_info(std::string_view url) {
    auto at = url.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    auto scheme_end = url.find("://");
    std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    if (start > at)
        return std::string(url);
    return fmt::format("{}[REDACTED]{}", url.substr(0, start), url.substr(at));
}

std::string describe_proxy(const ProxySettings& proxy) {
    bool v6 = proxy.host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", scheme_name(proxy.kind), v6 ? "[" : "", proxy.host,
                       v6 ? "]" : "", proxy.port);
}

asio::awaitable<NetStatus> http_connect_tunnel(Stream& stream, const ProxySettings& proxy,
                                               const std::string& host, std::uint16_t port) {
    bool v6 = host.find(':') != std::string::npos;
    auto authority = fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
    std::string request = fmt::format(
        "CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Connection: Keep-Alive\r\n", authority);
    // Basic proxy authentication sends base64 of "user:password", with an empty password when none
    // was given.
    if (proxy.username)
        request +=
            fmt::format("Proxy-Authorization: Basic {}\r\n",
                        common::base64_encode(*proxy.username + ":" + proxy.password.value_or("")));
    request += "\r\n";
    IoErrorCode ec;
    co_await asio::async_write(stream, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return proxy_io_error(proxy, ec, "sending CONNECT");
    // The tunnel carries nothing until we speak, so reading past the header cannot happen.
    asio::streambuf head(64 * 1024);
    // read_until stops after the first blank line. The streambuf is capped at 64 KiB, so an answer
    // header longer than that ends in an error, reported as a proxy I/O failure.
    co_await asio::async_read_until(stream, head, "\r\n\r\n",
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return proxy_io_error(proxy, ec, "reading the CONNECT answer");
    std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    auto line = text.substr(0, text.find("\r\n"));
    // "HTTP/1.1 200 Connection established"
    auto space = line.find(' ');
    int status = 0;
    // The status is the number after the first space of a line starting with "HTTP/". "HTTP/1.1
    // 407 Proxy Authentication Required" gives 407 and is refused with that line in the text. Any
    // other line leaves 0, which is also refused.
    if (line.rfind("HTTP/", 0) == 0 && space != std::string::npos)
        status = std::atoi(line.c_str() + space + 1);
    if (status < 200 || status > 299)
        co_return proxy_error(proxy, fmt::format("CONNECT to {} refused: {}", authority,
                                                 line.empty() ? "no status line" : line));
    // Bytes after the header would be lost with the local streambuf. Any such bytes are treated as
    // a failure rather than handing back a stream whose start is missing.
    if (head.size() != text.find("\r\n\r\n") + 4)
        co_return proxy_error(proxy, "unexpected data after the CONNECT answer");
    co_return Done{};
}

namespace {

// Text for reply codes 1 to 8 of a SOCKS5 reply; any other nonzero code gets a generic text.
std::string_view socks_reply_text(std::uint8_t code) {
    switch (code) {
    case 1:
        return "general SOCKS server failure";
    case 2:
        return "connection not allowed by ruleset";
    case 3:
        return "network unreachable";
    case 4:
        return "host unreachable";
    case 5:
        return "connection refused";
    case 6:
        return "TTL expired";
    case 7:
        return "command not supported";
    case 8:
        return "address type not supported";
    }
    return "unknown SOCKS reply";
}

// Builds the connect request: version, command and reserved bytes, then an address whose type byte
// follows the branch taken, then the port. An IP literal is sent as its raw 4 or 16 bytes; any
// other host goes as a name for the proxy to resolve.
std::string socks_connect_request(const std::string& host, std::uint16_t port) {
    std::string req{'\x05', '\x01', '\x00'};
    IoErrorCode ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec && address.is_v4()) {
        req.push_back('\x01');
        for (auto b : address.to_v4().to_bytes())
            req.push_back(static_cast<char>(b));
    } else if (!ec && address.is_v6()) {
        req.push_back('\x04');
        for (auto b : address.to_v6().to_bytes())
            req.push_back(static_cast<char>(b));
    } else {
        // A name: the proxy resolves it.
        req.push_back('\x03');
        // One length byte precedes the name. socks5_tunnel refuses hosts longer than 255 before
        // calling, so the cast cannot wrap.
        req.push_back(static_cast<char>(host.size()));
        req += host;
    }
    // The port goes high byte first: 443 becomes 0x01, then 0xBB.
    req.push_back(static_cast<char>(port >> 8));
    req.push_back(static_cast<char>(port & 0xff));
    return req;
}

} // namespace

// Runs the handshake in a fixed order: greeting and method choice, the user name and password
// exchange if the server picks it, the connect request, then the reply with its bound address.
// That address must be read completely before the stream carries tunnel data.
asio::awaitable<NetStatus> socks5_tunnel(Stream& stream, const ProxySettings& proxy,
                                         const std::string& host, std::uint16_t port) {
    IoErrorCode ec;
    auto io = asio::redirect_error(asio::use_awaitable, ec);
    bool with_auth = proxy.username.has_value();
    if (host.size() > 255)
        co_return proxy_error(proxy, "host name too long for SOCKS5");
    // With credentials, both no authentication (0) and user name and password (2) are offered.
    // Without them only 0 is offered, so a server that picks 2 is refused below.
    std::string greeting = with_auth ? std::string{'\x05', '\x02', '\x00', '\x02'}
                                     : std::string{'\x05', '\x01', '\x00'};
    co_await asio::async_write(stream, asio::buffer(greeting), io);
    if (ec)
        co_return proxy_io_error(proxy, ec, "SOCKS5 greeting");
    std::array<std::uint8_t, 2> choice{};
    co_await asio::async_read(stream, asio::buffer(choice), io);
    if (ec)
        co_return proxy_io_error(proxy, ec, "SOCKS5 greeting answer");
    if (choice[0] != 5)
        co_return proxy_error(proxy, "not a SOCKS5 server");
    if (choice[1] == 0xff)
        co_return proxy_error(proxy, with_auth ? "SOCKS5 server accepts none of our methods"
                                               : "SOCKS5 server requires authentication");
    // The user name and password exchange sends a version byte of 1, then user and password, each
    // with a one-byte length, which is why both are limited to 255.
    if (choice[1] == 2) {
        if (!with_auth)
            co_return proxy_error(proxy, "SOCKS5 server requires authentication");
        auto user = *proxy.username;
        auto pass = proxy.password.value_or("");
        if (user.size() > 255 || pass.size() > 255)
            co_return proxy_error(proxy, "SOCKS5 user name or password too long");
        std::string auth{'\x01'};
        auth.push_back(static_cast<char>(user.size()));
        auth += user;
        auth.push_back(static_cast<char>(pass.size()));
        auth += pass;
        co_await asio::async_write(stream, asio::buffer(auth), io);
        if (ec)
            co_return proxy_io_error(proxy, ec, "SOCKS5 authentication");
        std::array<std::uint8_t, 2> verdict{};
        co_await asio::async_read(stream, asio::buffer(verdict), io);
        if (ec)
            co_return proxy_io_error(proxy, ec, "SOCKS5 authentication answer");
        if (verdict[1] != 0)
            co_return proxy_error(proxy, "SOCKS5 authentication failed");
    } else if (choice[1] != 0) {
        co_return proxy_error(proxy, "SOCKS5 server chose an unsupported method");
    }
    auto request = socks_connect_request(host, port);
    co_await asio::async_write(stream, asio::buffer(request), io);
    if (ec)
        co_return proxy_io_error(proxy, ec, "SOCKS5 connect request");
    // The reply's fixed part is four bytes; the second is the reply code and the fourth is the
    // type of the bound address that follows.
    std::array<std::uint8_t, 4> reply{};
    co_await asio::async_read(stream, asio::buffer(reply), io);
    if (ec)
        co_return proxy_io_error(proxy, ec, "SOCKS5 connect answer");
    if (reply[1] != 0)
        co_return proxy_error(proxy, fmt::format("SOCKS5 connect to {}:{} failed: {}", host, port,
                                                 socks_reply_text(reply[1])));
    // The remaining length follows the address type: 2 port bytes plus 4 for IPv4 (6), plus 16 for
    // IPv6 (18), or plus the name length read first for a name. A name of length 11 leaves 13.
    std::size_t rest = 2; // the port
    if (reply[3] == 1)
        rest += 4;
    else if (reply[3] == 4)
        rest += 16;
    else if (reply[3] == 3) {
        std::array<std::uint8_t, 1> len{};
        co_await asio::async_read(stream, asio::buffer(len), io);
        if (ec)
            co_return proxy_io_error(proxy, ec, "SOCKS5 connect answer");
        rest += len[0];
    } else {
        co_return proxy_error(proxy, "SOCKS5 answer with an unknown address type");
    }
    // 260 bytes cover the largest remainder, a 255-byte name plus 2 port bytes. The bound address
    // is read only to drain it and is not used.
    std::array<std::uint8_t, 260> bound{};
    co_await asio::async_read(stream, asio::buffer(bound.data(), rest), io);
    if (ec)
        co_return proxy_io_error(proxy, ec, "SOCKS5 connect answer");
    co_return Done{};
}

} // namespace velor::net
