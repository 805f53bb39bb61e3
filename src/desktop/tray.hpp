// The tray icon: "Open Velor" and "Quit Velor" in its menu (right button), and a left click
// that opens the main window.
#pragma once

#include <functional>
#include <memory>

#include <QMenu>
#include <QSystemTrayIcon>

#include "context/app_context.hpp"

namespace velor::desktop {

enum class TrayItem { open, quit };

class Tray : public QObject {
    Q_OBJECT
public:
    Tray(const context::IconImage& icon, std::function<void(TrayItem)> on_item,
         QObject* parent = nullptr);
    void show() { icon_.show(); }

private:
    QMenu menu_;
    QSystemTrayIcon icon_;
};

// The context's window icon as a Qt icon (null when the context has none).
QIcon icon_from_context(const context::IconImage& image);

} // namespace velor::desktop
