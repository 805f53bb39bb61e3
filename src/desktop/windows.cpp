/*
 * Builds the two Qt windows, each hosting a web page in a QWebEngineView that fills it with no
 * margins. The main window takes its title, background colour, size, minimum size and
 * drag-and-drop from the settings, and its close either hides it or quits the application,
 * depending on a flag set from outside. The splash is frameless, translucent, fixed at 440 by 280,
 * deleted when closed, and centred on the primary screen's available area.
 */
#include "desktop/windows.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "desktop/asset_scheme.hpp"
#include "logging.hpp"

namespace velor::desktop {

namespace {

constexpr std::string_view log_target = "velor_lib::desktop";

// The page is reparented to the view, so Qt deletes it with the view and the view with the window.
// The layout keeps the view sized to the window.
QWebEngineView* embed_view(QWidget* window, WebPage* page) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new QWebEngineView(window);
    page->setParent(view);
    view->setPage(page);
    layout->addWidget(view);
    return view;
}

} // namespace

// The system frame stays on Linux: the front end does not draw resize handles, and without
// them a frameless window could not be resized.
MainWindow::MainWindow(const context::WindowSettings& settings, WebPage* page) : page_(page) {
    setWindowTitle(QString::fromStdString(settings.title));
    const QColor background(settings.background.r, settings.background.g, settings.background.b,
                            settings.background.a);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, background);
    setPalette(palette);
    setAutoFillBackground(true);
    page->setBackgroundColor(background);
    // Resizing comes before the minimum is set; if the configured size is below the minimum,
    // setMinimumSize enlarges the window to it.
    resize(settings.width, settings.height);
    setMinimumSize(settings.min_width, settings.min_height);
    setAcceptDrops(settings.drag_drop_enabled);
    view_ = embed_view(this, page);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
}

void MainWindow::bring_forward() {
    // Only the minimized bit is cleared, so a window that was maximized or full screen comes back
    // in that state.
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::toggle_maximized() {
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

// With close_hides_ false, quit ends the whole application's event loop, not just this window.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (!close_hides_) {
        event->accept();
        QApplication::quit();
        return;
    }
    // Ignoring the event keeps the window alive so a tray can show it again. The visibility check
    // after hide reports a window system that left it on screen.
    event->ignore();
    hide();
    if (isVisible())
        log::warn(log_target, "could not hide the main window: the window stayed visible");
}

SplashWindow::SplashWindow(WebPage* page)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint), page_(page) {
    setWindowTitle("Velor");
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(440, 280);
    page->setBackgroundColor(Qt::transparent);
    auto* view = embed_view(this, page);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    view->setAttribute(Qt::WA_TranslucentBackground);
    // Aligns the widget's centre with the available area's centre. For example, an area centred at
    // (960, 540) and a rect centre of (219, 139) move the window to (741, 401).
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

} // namespace velor::desktop
