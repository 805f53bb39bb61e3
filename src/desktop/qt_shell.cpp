/*
 * Carries the shell's work onto the GUI thread and turns the page's requests into Qt calls. The
 * shell is built with an object of the GUI thread and later gets the main window and its page's
 * bridge through attach. Every public method queues a lambda on that object, so app events, file
 * dialogs and clipboard reads run on the GUI thread; their answers reach the caller through
 * callbacks. The free functions translate a page's dialog request into a DialogRequest, show the
 * dialog without blocking, and turn the DialogAnswer back into the resolved or rejected CallResult
 * the page receives.
 */
#include "desktop/qt_shell.hpp"

#include <atomic>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMimeData>
#include <QStringList>

namespace velor::desktop {

namespace {

// The wait given to open_with_xdg_open on each external open.
constexpr std::chrono::milliseconds opener_wait{3000};

// Builds one Qt name filter. For example, name "Images" with extensions png and jpg gives "Images
// (*.png *.jpg)".
QString filter_text(const FileFilter& filter) {
    QStringList patterns;
    for (const auto& ext : filter.extensions)
        patterns << "*." + QString::fromStdString(ext);
    return QString::fromStdString(filter.name) + " (" + patterns.join(' ') + ")";
}

// Gives an empty string when the key is missing or its value is not a string, so callers need no
// type checks of their own.
std::string text_of(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

void show_file_dialog(QWidget* parent, const DialogRequest& request,
                      std::function<void(DialogAnswer)> done) {
    // The dialog is allocated on the heap and frees itself once it is closed, so no caller has to
    // keep a pointer to it.
    auto* dialog = new QFileDialog(parent, QString::fromStdString(request.title));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    switch (request.kind) {
    case DialogKind::open_file:
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        break;
    case DialogKind::open_folder:
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        break;
    case DialogKind::save_file:
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        // A save dialog may start with a proposed file name; open dialogs never get one.
        if (!request.default_name.empty())
            dialog->selectFile(QString::fromStdString(request.default_name));
        break;
    }
    // With no filters the dialog keeps Qt's default of showing every file.
    if (!request.filters.empty()) {
        QStringList filters;
        for (const auto& f : request.filters)
            filters << filter_text(f);
        dialog->setNameFilters(filters);
    }
    if (request.start_folder)
        dialog->setDirectory(QString::fromStdString(request.start_folder->string()));
    // The dialog is the connection's context, so the lambda is disconnected when the dialog is
    // destroyed; `done` is moved into it and called once, when the dialog finishes.
    QObject::connect(dialog, &QFileDialog::finished, dialog,
                     [dialog, done = std::move(done)](int result) {
                         DialogAnswer answer;
                         const auto urls = dialog->selectedUrls();
                         // Only the first selected address counts; a rejected dialog or an empty
                         // selection counts as a cancel.
                         if (result != QDialog::Accepted || urls.isEmpty()) {
                             answer.kind = DialogAnswer::Kind::cancelled;
                         } else if (!urls.first().isLocalFile()) {
                             answer.kind = DialogAnswer::Kind::not_a_path;
                             answer.text = urls.first().toString().toStdString();
                         } else {
                             answer.kind = DialogAnswer::Kind::chosen;
                             answer.path = urls.first().toLocalFile().toStdString();
                         }
                         done(std::move(answer));
                     });
    // open() returns at once and leaves the GUI thread's event loop running; the answer arrives
    // through finished.
    dialog->open();
}

DialogRequest dialog_request_from_page(const nlohmann::json& args) {
    DialogRequest request;
    // A missing or non-object "options" becomes an empty object, so every lookup below falls back
    // to its default.
    const auto options = args.contains("options") && args["options"].is_object()
                             ? args["options"]
                             : nlohmann::json::object();
    auto directory = options.find("directory");
    // Only a boolean true asks for a folder, so {"directory":"yes"} still gives an open-file
    // dialog; this function never asks for a save dialog.
    request.kind = directory != options.end() && directory->is_boolean() && directory->get<bool>()
                       ? DialogKind::open_folder
                       : DialogKind::open_file;
    request.title = text_of(options, "title");
    if (auto start = text_of(options, "defaultPath"); !start.empty())
        request.start_folder = start;
    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
        for (const auto& f : *filters) {
            FileFilter filter{text_of(f, "name"), {}};
            if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
                for (const auto& e : *exts) {
                    if (e.is_string())
                        filter.extensions.push_back(e.get<std::string>());
                }
            }
            // A filter whose "extensions" holds no strings is dropped, because it would match
            // nothing.
            if (!filter.extensions.empty())
                request.filters.push_back(std::move(filter));
        }
    }
    return request;
}

CallResult dialog_reply(const DialogAnswer& answer) {
    switch (answer.kind) {
    case DialogAnswer::Kind::chosen:
        // The path goes back as a JSON string, so /home/a/b.txt is sent as "/home/a/b.txt" with
        // its quotes and any escapes.
        return {CallResult::Kind::resolved, nlohmann::json(answer.path.string()).dump()};
    case DialogAnswer::Kind::cancelled:
        // A cancel resolves with the JSON text null rather than rejecting.
        return {CallResult::Kind::resolved, "null"};
    case DialogAnswer::Kind::not_a_path:
        return {CallResult::Kind::rejected,
                "The chosen location is not a folder on this computer: " + answer.text};
    case DialogAnswer::Kind::failed:
        break;
    }
    // The failed kind breaks out of the switch and lands here.
    return {CallResult::Kind::rejected, "The dialog could not be shown: " + answer.text};
}

void QtShell::attach(QWidget* main_window, Bridge* bridge) {
    main_window_ = main_window;
    bridge_ = bridge;
}

// A queued call runs fn later on the thread of gui_, even when the caller is already on it. Once
// gui_ has been destroyed the work is dropped, and any callback inside it is never called.
void QtShell::on_gui(std::function<void()> fn) {
    if (gui_)
        QMetaObject::invokeMethod(gui_, std::move(fn), Qt::QueuedConnection);
}

void QtShell::emit_app_event(std::string_view name, std::string json_payload) {
    // The name is copied into a std::string because the string_view may not outlive the queued
    // call. bridge_ is checked on the GUI thread, and the event is dropped when no bridge is
    // attached or it is gone.
    on_gui([this, name = std::string(name), json = std::move(json_payload)]() mutable {
        if (bridge_)
            bridge_->send_app_event(std::move(name), std::move(json));
    });
}

std::optional<std::string> QtShell::open_external(const std::string& target) {
    return open_with_xdg_open(target, opener_wait);
}

void QtShell::show_dialog(DialogRequest request, std::function<void(DialogAnswer)> done) {
    on_gui([this, request = std::move(request), done = std::move(done)]() mutable {
        // When no main window is attached, or it is gone, the dialog opens without a parent.
        show_file_dialog(main_window_, request, std::move(done));
    });
}

void QtShell::read_clipboard(std::function<void(ClipboardText)> done) {
    on_gui([done = std::move(done)] {
        // When the clipboard holds no text, the answer keeps its default kind.
        ClipboardText answer;
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (data && data->hasText()) {
            answer.kind = ClipboardText::Kind::text;
            answer.text = data->text().toStdString();
        }
        done(std::move(answer));
    });
}

namespace {
// Atomic because restart_program can run on any thread, while restart_requested reads the mark
// after the event loop has ended.
std::atomic<bool> restart_mark{false};
}

std::optional<std::string> QtShell::restart_program() {
    if (!gui_)
        return std::string("the window shell has already ended");
    // The mark is set before the exit is queued, so it is already true once the loop returns.
    restart_mark = true;
    on_gui([] { QApplication::exit(0); });
    return std::nullopt;
}

// Reports the mark set by restart_program; it stays false when no restart was asked for.
bool QtShell::restart_requested() {
    return restart_mark;
}

} // namespace velor::desktop
