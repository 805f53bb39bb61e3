// The web page of every program window: navigations pass the navigation guard, and a link
// that asks for a new window goes to the user's default program instead.
#pragma once

#include <functional>

#include <QUrl>
#include <QWebEnginePage>

namespace velor::desktop {

// A navigation's address in the form the guard takes; true when the guard allows it.
bool allow_navigation(const QUrl& url);

// Whether a link that wants a new window is handed to the default program.
bool opens_externally(const QUrl& url);

class WebPage : public QWebEnginePage {
    Q_OBJECT
public:
    using Opener = std::function<void(const QUrl&)>;
    WebPage(QWebEngineProfile* profile, Opener opener, QObject* parent = nullptr);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int line, const QString& source) override;

private:
    Opener opener_;
};

} // namespace velor::desktop
