/*
 * Adds TLS as a Stream layer. make_tls_context turns TlsSettings into a shared OpenSSL client
 * context. tls_handshake wraps an inner Stream in TlsImpl, sets the name to check, runs the client
 * handshake and returns a new Stream that records the ALPN result. TlsImpl reads and writes
 * through the SSL stream, but it closes and exposes the socket of the inner stream, so deadlines
 * and close reach the TCP socket at the bottom.
 */
#include "net/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velor::net {

namespace ssl = asio::ssl;

namespace {

class TlsImpl final : public StreamImpl {
public:
    TlsImpl(Stream inner, TlsContext context)
        : context_(std::move(context)), ssl_(std::move(inner), *context_) {}

    ssl::stream<Stream>& ssl() { return ssl_; }
    asio::any_io_executor executor() override { return ssl_.get_executor(); }
    void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
        ssl_.async_read_some(buffer, std::move(handler));
    }
    void write_some(ConstBufferList buffers, IoHandler handler) override {
        ssl_.async_write_some(buffers, std::move(handler));
    }
    void close() override { ssl_.next_layer().close(); }
    std::weak_ptr<asio::ip::tcp::socket> socket() override { return ssl_.next_layer().socket(); }
    bool is_open() const override {
        return const_cast<ssl::stream<Stream>&>(ssl_).next_layer().is_open();
    }

private:
    // Declared before ssl_ so it is built first (ssl_ is constructed from it) and destroyed after
    // the SSL stream that uses it.
    TlsContext context_;
    ssl::stream<Stream> ssl_;
};

// Returns the text of the oldest queued OpenSSL error and clears the rest of the thread's error
// queue, so later reports do not pick up stale entries.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    if (code == 0)
        return "unknown TLS error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    ERR_clear_error();
    return buffer;
}

// Builds the ALPN wire list, with each protocol prefixed by its length byte. For example, {"h2",
// "http/1.1"} gives 2, 'h', '2', 8, then the 8 bytes of http/1.1: 12 bytes in all.
std::string alpn_wire(const std::vector<std::string>& protocols) {
    std::string wire;
    for (auto& p : protocols) {
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
    }
    return wire;
}

NetError tls_failure(std::string_view what, const IoErrorCode& ec) {
    return NetError(FailureKind::tls, fmt::format("{}: {}", what, ec.message()));
}

// Strips [ ] from IPv6 literals, then checks IP addresses against the certificate's IP entries and
// names against its DNS names. Only names are sent as SNI, since SNI carries host names, not
// addresses.
NetResult<Done> set_verify_name(SSL* handle, const std::string& name) {
    std::string bare = name;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    if (is_ip_literal(bare)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), bare.c_str()) != 1)
            return NetError(FailureKind::tls, "invalid IP address to verify: " + bare);
        return Done{};
    }
    if (SSL_set1_host(handle, bare.c_str()) != 1 ||
        SSL_set_tlsext_host_name(handle, bare.c_str()) != 1)
        return NetError(FailureKind::tls, "invalid server name: " + openssl_error_text());
    return Done{};
}

} // namespace

bool is_ip_literal(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    IoErrorCode ec;
    asio::ip::make_address(std::string(host), ec);
    return !ec;
}

NetResult<TlsContext> make_tls_context(const TlsSettings& settings) {
    try {
        auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
        // Allows TLS 1.2 and later only.
        context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1);
        if (settings.insecure) {
            context->set_verify_mode(ssl::verify_none);
        } else {
            context->set_verify_mode(ssl::verify_peer);
            if (settings.ca_pem) {
                IoErrorCode ec;
                context->add_certificate_authority(asio::buffer(*settings.ca_pem), ec);
                if (ec)
                    return tls_failure("certificate authority data", ec);
                // Given CA data, only those CAs are trusted, unless ca_beside_system adds the
                // system store too.
                if (settings.ca_beside_system)
                    context->set_default_verify_paths();
            } else {
                context->set_default_verify_paths();
            }
        }
        // Either both or neither of certificate and key must be given.
        if (settings.client_cert_pem.has_value() != settings.client_key_pem.has_value())
            return NetError(FailureKind::tls,
                            "a client certificate needs both certificate and key");
        if (settings.client_cert_pem) {
            IoErrorCode ec;
            context->use_certificate_chain(asio::buffer(*settings.client_cert_pem), ec);
            if (ec)
                return tls_failure("client certificate", ec);
            context->use_private_key(asio::buffer(*settings.client_key_pem), ssl::context::pem, ec);
            if (ec)
                return tls_failure("client key", ec);
        }
        if (!settings.alpn.empty()) {
            auto wire = alpn_wire(settings.alpn);
            if (SSL_CTX_set_alpn_protos(context->native_handle(),
                                        reinterpret_cast<const unsigned char*>(wire.data()),
                                        static_cast<unsigned>(wire.size())) != 0)
                return NetError(FailureKind::tls, "ALPN set-up: " + openssl_error_text());
        }
        return context;
    } catch (const boost::system::system_error& e) {
        return tls_failure("TLS set-up", e.code());
    }
}

asio::awaitable<NetResult<Stream>> tls_handshake(Stream inner, TlsContext context,
                                                 std::string verify_name, bool insecure) {
    auto impl = std::make_unique<TlsImpl>(std::move(inner), std::move(context));
    SSL* handle = impl->ssl().native_handle();
    // In insecure mode nothing is verified, but a host name is still sent as SNI so a server
    // hosting several names can pick the right certificate.
    if (insecure) {
        std::string bare = verify_name;
        if (!is_ip_literal(bare))
            SSL_set_tlsext_host_name(handle, bare.c_str());
    } else {
        VELOR_NET_CO_CHECK(set_verify_name(handle, verify_name));
    }
    IoErrorCode ec;
    co_await impl->ssl().async_handshake(ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        // The verify result explains a certificate rejection, such as an expired or untrusted
        // chain, and is appended in parentheses.
        long verify = SSL_get_verify_result(handle);
        std::string text = fmt::format("TLS handshake with {}: {}", verify_name, ec.message());
        if (verify != X509_V_OK)
            text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
        // operation_aborted keeps the kind from_error_code gives it.
        FailureKind kind = from_error_code(ec, "").kind();
        // A peer that closes during the handshake is a TLS failure, not a dropped connection.
        if (kind == FailureKind::connection && ec != asio::error::operation_aborted)
            kind = FailureKind::tls;
        co_return NetError(kind, text);
    }
    const unsigned char* alpn = nullptr;
    unsigned alpn_size = 0;
    // alpn stays null when the server picked no protocol, leaving the stream's alpn empty.
    SSL_get0_alpn_selected(handle, &alpn, &alpn_size);
    Stream stream(std::move(impl));
    if (alpn)
        stream.set_alpn(std::string(reinterpret_cast<const char*>(alpn), alpn_size));
    co_return stream;
}

} // namespace velor::net
