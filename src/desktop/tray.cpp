/*
 * Builds the tray icon and its menu; the menu's entries and a left click report the chosen
 * TrayItem through the callback.
 */
#include "desktop/tray.hpp"

#include <QImage>
#include <QPixmap>

namespace velor::desktop {

QIcon icon_from_context(const context::IconImage& image) {
    // The buffer must hold 4 bytes per pixel; for example, 16×16 needs 1024 bytes. A short buffer
    // or a zero width gives a null icon.
    if (image.rgba.size() < std::size_t(image.width) * image.height * 4 || image.width == 0)
        return {};
    QImage pixels(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                  QImage::Format_RGBA8888);
    // The QImage only wraps the buffer without owning it, so it is copied before the icon outlives
    // `image`.
    return QIcon(QPixmap::fromImage(pixels.copy()));
}

Tray::Tray(const context::IconImage& icon, std::function<void(TrayItem)> on_item, QObject* parent)
    : QObject(parent) {
    icon_.setIcon(icon_from_context(icon));
    icon_.setToolTip("Velor");
    // Each lambda holds its own copy of on_item, so the callback lives as long as the connections
    // do.
    connect(menu_.addAction("Open Velor"), &QAction::triggered, this,
            [on_item] { on_item(TrayItem::open); });
    menu_.addSeparator();
    connect(menu_.addAction("Quit Velor"), &QAction::triggered, this,
            [on_item] { on_item(TrayItem::quit); });
    icon_.setContextMenu(&menu_);
    // A left click (Trigger) opens the window; double and middle clicks do nothing.
    connect(&icon_, &QSystemTrayIcon::activated, this,
            [on_item](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    on_item(TrayItem::open);
            });
}

} // namespace velor::desktop
