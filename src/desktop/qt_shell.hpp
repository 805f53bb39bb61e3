// The Shell of the desktop program: app events to the main page, the opener, file and folder
// dialogs and the clipboard. Callable from any thread; window work is carried over to the GUI
// thread and answered through the callbacks.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "desktop/bridge.hpp"
#include "shell.hpp"

namespace velor::desktop {

// Shows a file or folder dialog on the GUI thread without blocking it; `done` gets the answer.
void show_file_dialog(QWidget* parent, const DialogRequest& request,
                      std::function<void(DialogAnswer)> done);

// The dialog the page's chooser asks for ("plugin:dialog|open" with {options}).
DialogRequest dialog_request_from_page(const nlohmann::json& args);

// The page's answer: the chosen path, null when cancelled, or the failure's text.
CallResult dialog_reply(const DialogAnswer& answer);

class QtShell : public Shell {
public:
    // `gui` is an object of the GUI thread that work is carried over to.
    explicit QtShell(QObject* gui) : gui_(gui) {}

    // The main window (dialog parent) and its page's bridge, once they exist (GUI thread).
    void attach(QWidget* main_window, Bridge* bridge);

    void emit_app_event(std::string_view name, std::string json_payload) override;
    std::optional<std::string> open_external(const std::string& target) override;
    void show_dialog(DialogRequest request, std::function<void(DialogAnswer)> done) override;
    void read_clipboard(std::function<void(ClipboardText)> done) override;
    // Ends the event loop with the restart mark; `run` starts the program again once every
    // window, session and the single-instance guard are gone.
    std::optional<std::string> restart_program() override;

    // Whether an update asked for a restart (read after the event loop has ended).
    static bool restart_requested();

private:
    void on_gui(std::function<void()> fn);

    QPointer<QObject> gui_; // the rest is used on the GUI thread only
    QPointer<QWidget> main_window_;
    QPointer<Bridge> bridge_;
};

} // namespace velor::desktop
