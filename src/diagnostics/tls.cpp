/*
 * Turns a TLS Secret's "tls.crt" into a TlsSummary. The value is base64-decoded into PEM text, and
 * the first PEM block is base64-decoded into DER. OpenSSL parses that DER as an X.509 certificate,
 * and its notAfter and printed subject are kept with the Secret's namespace, name and uid. Any
 * failure along the way yields no summary rather than an error.
 */
#include "diagnostics/tls.hpp"

#include <ctime>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "diagnostics/helpers.hpp"

namespace velor::diagnostics {

namespace {

std::string_view trim_right(std::string_view line) {
    // Strips the carriage return of CRLF text and trailing blanks so they never reach the base64
    // decoder.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

std::string subject_text(X509* certificate) {
    constexpr std::string_view invalid = "<X509Error: Invalid X.509 name>";
    X509_NAME* name = X509_get_subject_name(certificate);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!name || !bio)
        return std::string(invalid);
    // RDNs are separated by ", " and multi-valued ones are joined with " + ". Strings are
    // converted to UTF-8, and values of unknown type are dumped as hex of their DER.
    unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | ASN1_STRFLGS_UTF8_CONVERT |
                          ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0)
        return std::string(invalid);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // A subject that prints as nothing yields an empty string, not the error text.
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

} // namespace

std::optional<std::string> first_pem_block(std::string_view text) {
    bool inside = false;
    std::string base64;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // One line that is not UTF-8 rejects the whole text, even a line outside the block.
        if (!common::is_valid_utf8(line))
            return std::nullopt;
        if (!inside) {
            // The BEGIN line itself never joins the base64; if the text runs out before an END
            // line, the result is none.
            inside = line.starts_with("-----BEGIN ");
            continue;
        }
        if (line.starts_with("-----END ")) {
            auto der = common::base64_decode(base64);
            if (!der.ok())
                return std::nullopt;
            return std::move(der).value();
        }
        base64 += trim_right(line);
    }
    return std::nullopt;
}

std::optional<TlsSummary> summarize_tls_secret(common::JsonView secret) {
    auto encoded = text_at(secret, {"data", "tls.crt"});
    if (!encoded)
        return std::nullopt;
    auto pem = common::base64_decode(*encoded);
    if (!pem.ok())
        return std::nullopt;
    auto der = first_pem_block(*pem);
    if (!der)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &bytes, static_cast<long>(der->size())), X509_free);
    if (!certificate)
        return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &tm) != 1)
        return std::nullopt;
    // Years past 9999 are refused before timegm converts the fields as UTC.
    if (tm.tm_year + 1900 > 9999)
        return std::nullopt;
    TlsSummary summary;
    summary.not_after = static_cast<std::int64_t>(timegm(&tm));
    auto ns = text_at(secret, {"metadata", "namespace"});
    auto name = text_at(secret, {"metadata", "name"});
    auto uid = text_at(secret, {"metadata", "uid"});
    if (!ns || !name || !uid)
        return std::nullopt;
    summary.namespace_ = *ns;
    summary.name = *name;
    summary.uid = *uid;
    summary.subject = subject_text(certificate.get());
    return summary;
}

} // namespace velor::diagnostics
