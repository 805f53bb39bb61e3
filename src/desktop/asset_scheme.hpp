// The page scheme "velor://app/...": the embedded front end served from memory, with the
// content security policy in every page, and Qt's qwebchannel.js under the same origin (the
// policy allows scripts from the page's own origin only).
#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include "context/assets.hpp"
#include "context/policy.hpp"

namespace velor::desktop {

// Registers the scheme with the web engine; must run before the QApplication exists.
void register_asset_scheme();

// The address of an embedded page, such as "index.html".
QUrl asset_url(const QString& page);

// True when the address is one of the program's own pages.
bool is_asset_url(const QUrl& url);

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    AssetSchemeHandler(context::AssetSet assets, context::ContentPolicy policy,
                       QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    context::AssetSet assets_;
    context::ContentPolicy policy_;
};

} // namespace velor::desktop
