// The two program windows: the main window with the whole front end, and the splash that is
// shown while the front end loads.
#pragma once

#include <functional>

#include <QWebEngineView>
#include <QWidget>

#include "context/app_context.hpp"
#include "desktop/web_page.hpp"

namespace velor::desktop {

class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow(const context::WindowSettings& settings, WebPage* page);

    WebPage* page() const { return page_; }
    QWebEngineView* view() const { return view_; }
    // Unminimises, shows and focuses the window.
    void bring_forward();
    void toggle_maximized();
    // Closing hides the window while a tray can bring it back; without one it quits.
    void set_close_hides(bool hides) { close_hides_ = hides; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWebEngineView* view_;
    WebPage* page_;
    bool close_hides_ = true;
};

class SplashWindow : public QWidget {
    Q_OBJECT
public:
    explicit SplashWindow(WebPage* page);
    WebPage* page() const { return page_; }

private:
    WebPage* page_;
};

} // namespace velor::desktop
