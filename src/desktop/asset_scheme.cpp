/*
 * Serves the embedded front end to the web engine through a custom URL scheme on one host.
 * register_asset_scheme declares the scheme, and asset_url and is_asset_url build and recognise
 * its addresses. AssetSchemeHandler answers each request. Only GET requests to that scheme and
 * host pass. qwebchannel.js comes from the Qt resource, and every other path goes through
 * context::serve_asset with the handler's policy and a random nonce per inline element.
 */
#include "desktop/asset_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "desktop/navigation.hpp"
#include "logging.hpp"
#include "runtime/random.hpp"

namespace velor::desktop {

namespace {

constexpr std::string_view log_target = "velor_lib::desktop";
const char* const webchannel_resource = ":/qtwebchannel/qwebchannel.js";

QByteArray to_bytes(const std::string& s) {
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

void reply(QWebEngineUrlRequestJob* job, std::string_view mime, QByteArray body) {
    auto* buffer = new QBuffer(job); // the job owns the buffer and frees it when done
    buffer->setData(std::move(body));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(mime.data(), static_cast<qsizetype>(mime.size())), buffer);
}

// The decimal text of one random 64-bit value, the form NonceSource expects.
std::string fresh_nonce() {
    auto n = runtime::os_random().next_u64();
    return std::to_string(n.ok() ? *n : 0);
}

} // namespace

void register_asset_scheme() {
    QWebEngineUrlScheme scheme(QByteArray(asset_scheme.data(), asset_scheme.size()));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure (a secure context like https) and CORS-enabled (module scripts are fetched in CORS
    // mode). Not a local scheme: the engine blocks a local page's CORS fetches of local
    // addresses, its own module script included, unless local pages may also read file: URLs.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl asset_url(const QString& page) {
    QUrl url;
    url.setScheme(QString::fromLatin1(asset_scheme.data(), asset_scheme.size()));
    url.setHost(QString::fromLatin1(asset_host.data(), asset_host.size()));
    url.setPath("/" + page);
    return url;
}

bool is_asset_url(const QUrl& url) {
    return url.scheme() == QLatin1String(asset_scheme.data(), asset_scheme.size()) &&
           url.host() == QLatin1String(asset_host.data(), asset_host.size());
}

AssetSchemeHandler::AssetSchemeHandler(context::AssetSet assets, context::ContentPolicy policy,
                                       QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(assets), policy_(std::move(policy)) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    // Any other method, or an address off the asset host, is refused before the path is read.
    if (job->requestMethod() != "GET" || !is_asset_url(url)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The path is passed still percent-encoded, because request_path does the decoding.
    const std::string path = url.path(QUrl::FullyEncoded).toStdString();
    // Checked through request_path, so "/qwebchannel.js" and "/qwebchannel.js/" both match. This
    // file comes from the compiled-in Qt resource, not from the asset table.
    if (context::request_path(path) == "qwebchannel.js") {
        QFile file(webchannel_resource);
        if (!file.open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // A fixed key is passed so that the ".js" type applies.
        reply(job, context::mime_type("/qwebchannel.js"), file.readAll());
        return;
    }
    auto served = context::serve_asset(assets_, path, policy_, fresh_nonce);
    // Since serve_asset falls back to the index page, this path is reached only when that page is
    // missing or decompression fails.
    if (!served.ok()) {
        log::warn(log_target, served.error().message());
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    reply(job, served->mime, to_bytes(served->body));
}

} // namespace velor::desktop
