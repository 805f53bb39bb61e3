/*
 * Gives each program window a page that runs every navigation through the navigation guard and
 * logs the page's console output. A request for a new window gets a short-lived LinkCatcher page
 * instead. The catcher takes the first address it is sent to, passes web, mail and phone links to
 * the opener, refuses the navigation and deletes itself.
 */
#include "desktop/web_page.hpp"

#include "desktop/navigation.hpp"
#include "logging.hpp"

namespace velor::desktop {

namespace {

constexpr std::string_view log_target = "velor_lib::desktop";

// Stands in for the new window a link asked for: its first navigation names the link, which
// goes to the opener; the page then goes away without showing anything.
class LinkCatcher : public QWebEnginePage {
public:
    LinkCatcher(QWebEngineProfile* profile, WebPage::Opener opener, QObject* parent)
        : QWebEnginePage(profile, parent), opener_(std::move(opener)) {}

protected:
    // Only the first request is acted on, and every request is refused, so the catcher never
    // displays content. Addresses with other schemes are dropped without reaching the opener.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (!done_) {
            done_ = true;
            if (opens_externally(url) && opener_)
                opener_(url);
            deleteLater();
        }
        return false;
    }

private:
    WebPage::Opener opener_;
    bool done_ = false;
};

} // namespace

bool allow_navigation(const QUrl& url) {
    // The scheme and host are lowered here because the guard compares them as lower case; the full
    // text is kept fully encoded, so the check for exactly "about:blank" is made on the encoded
    // form.
    const std::string scheme = url.scheme().toLower().toStdString();
    const std::string host = url.host().toLower().toStdString();
    const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
    return navigation_guard({scheme, host, text});
}

bool opens_externally(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

WebPage::WebPage(QWebEngineProfile* profile, Opener opener, QObject* parent)
    : QWebEnginePage(profile, parent), opener_(std::move(opener)) {}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    return allow_navigation(url);
}

QWebEnginePage* WebPage::createWindow(WebWindowType) {
    // Parented to this page, so a catcher that is never navigated is destroyed together with the
    // page.
    return new LinkCatcher(profile(), opener_, this);
}

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                       int line, const QString& source) {
    // Page errors are logged as warnings, page warnings as info, and every other level as debug.
    auto lvl = level == ErrorMessageLevel     ? log::Level::warn
               : level == WarningMessageLevel ? log::Level::info
                                              : log::Level::debug;
    log::event(lvl, log_target, "page console",
               {{"message", message.toStdString()},
                {"source", source.toStdString() + ":" + std::to_string(line)}});
}

} // namespace velor::desktop
