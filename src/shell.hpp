// What command bodies use of the window shell: event channels of the calling page, app events
// for the main page, the opener, file and folder dialogs and the clipboard. The Qt shell
// implements it for the desktop program; velor-cli and the test shell for headless runs.
//
// Every function may be called from any runtime thread; an implementation that owns a GUI
// thread marshals the work there. Those that wait for the user answer through a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace velor {

// A web page that called a command; the channels it passed are bound to it.
class Page {
public:
    virtual ~Page() = default;
    // Delivers one event (a JSON text) to the page's channel `channel`. Events sent on one
    // channel arrive in the order of the calls. False once the page or the channel is gone.
    virtual bool send_channel(std::uint32_t channel, std::string json_text) = 0;
};

// A channel argument of a call: a sender bound to the calling page.
class Channel {
public:
    Channel() = default;
    Channel(std::shared_ptr<Page> page, std::uint32_t id) : page_(std::move(page)), id_(id) {}

    std::uint32_t id() const { return id_; }
    // Sends one event already written as JSON text; false when it no longer reaches the page.
    bool send_text(std::string json_text) const;
    // Writes the event compactly and sends it.
    bool send(const nlohmann::json& event) const;

private:
    std::shared_ptr<Page> page_;
    std::uint32_t id_ = 0;
};

struct FileFilter {
    std::string name;                    // the label shown in the dialog
    std::vector<std::string> extensions; // without the leading dot
};

enum class DialogKind : std::uint8_t { open_file, open_folder, save_file };

struct DialogRequest {
    DialogKind kind = DialogKind::open_file;
    std::string title;
    std::string default_name; // save_file: the proposed file name
    std::vector<FileFilter> filters;
    std::optional<std::filesystem::path> start_folder; // none: the system chooses
    std::shared_ptr<Page> parent;                      // the page whose window owns the dialog
};

struct DialogAnswer {
    enum class Kind : std::uint8_t {
        chosen,     // `path` holds the choice
        cancelled,  // the user closed the dialog without choosing
        not_a_path, // the choice is not a file-system path; `text` holds the location
        failed,     // the dialog could not be shown; `text` holds the shell's error
    };
    Kind kind = Kind::cancelled;
    std::filesystem::path path;
    std::string text;
};

struct ClipboardText {
    enum class Kind : std::uint8_t {
        text,            // `text` holds the clipboard's text (possibly empty)
        no_text,         // the clipboard holds no text
        held,            // another program keeps the clipboard open
        not_convertible, // the clipboard's text is not valid UTF-8
    };
    Kind kind = Kind::no_text;
    std::string text;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Sends an app event (its name and a JSON payload text) to the main page.
    virtual void emit_app_event(std::string_view name, std::string json_payload) = 0;

    // Opens an address or a folder in the user's default program. Gives the opener's error
    // text when the program could not be started, none on success.
    virtual std::optional<std::string> open_external(const std::string& target) = 0;

    // Shows a file or folder dialog; `done` is called exactly once with the answer.
    virtual void show_dialog(DialogRequest request, std::function<void(DialogAnswer)> done) = 0;

    // Reads the clipboard's text; `done` is called exactly once.
    virtual void read_clipboard(std::function<void(ClipboardText)> done) = 0;

    // Restarts the program after an installed update. Gives the failure's text when this shell
    // cannot restart (headless shells cannot), none once the restart is under way.
    virtual std::optional<std::string> restart_program() {
        return std::string("this shell cannot restart the program");
    }
};

// Coroutine forms of the two callbacks; they resume on the awaiting coroutine's executor.
// Pass a named request: GCC 12 can destroy a class temporary inside a co_await expression
// twice.
boost::asio::awaitable<DialogAnswer> await_dialog(Shell& shell, const DialogRequest& request);
boost::asio::awaitable<ClipboardText> await_clipboard(Shell& shell);

// The Linux opener: starts `xdg-open <target>` directly (no shell in between, the target as
// one argument, its output discarded) and waits up to `wait_limit` for it to finish. Gives the
// error text when it cannot be started or ends with a failure; one still running after the
// limit counts as started and is reaped in the background.
std::optional<std::string> open_with_xdg_open(const std::string& target,
                                              std::chrono::milliseconds wait_limit);

} // namespace velor
