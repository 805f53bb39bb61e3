/*
 * Test doubles for the page and the shell, plus a harness that runs commands against a real App.
 * TestPage collects channel events under a mutex and wakes waiters through a condition variable;
 * once closed, it refuses new events. TestShell records app events, opened targets and dialog
 * requests, answers dialogs from a scripted queue and serves a settable clipboard. CommandHarness
 * gives each instance a fresh temporary root, points the base folders there, builds the runtime,
 * shell, page, App and dispatcher in that order, and turns each asynchronous command reply into a
 * blocking call.
 */
#include "support/app/test_shell.hpp"

#include <stdlib.h>

#include <future>
#include <stdexcept>

#include "platform/folders.hpp"
#include "platform/secret_store.hpp"

namespace velor::test {

namespace fs = std::filesystem;

// After close() this returns false and drops the event. Otherwise events keep arrival order, and
// notify_all wakes every wait_for_events.
bool TestPage::send_channel(std::uint32_t channel, std::string json_text) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return false;
    events_.emplace_back(channel, std::move(json_text));
    changed_.notify_all();
    return true;
}

// Returns a copy taken under the lock, so callers can read it while events keep arriving.
std::vector<std::string> TestPage::events(std::uint32_t channel) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, text] : events_) {
        if (id == channel)
            out.push_back(text);
    }
    return out;
}

// Recounts the channel's events on each wake-up, and returns true at once if `count` is already
// reached (always for 0). It returns false on timeout; close() does not wake waiters.
bool TestPage::wait_for_events(std::uint32_t channel, std::size_t count,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& event : events_)
            seen += event.first == channel;
        return seen >= count;
    });
}

// Leaves the events already collected in place; it only stops send_channel from adding more.
void TestPage::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void TestShell::emit_app_event(std::string_view name, std::string json_payload) {
    std::lock_guard lock(mutex_);
    app_events_.emplace_back(std::string(name), std::move(json_payload));
}

// Each target is recorded even when a failure is scripted. The result is whatever fail_opener last
// set, nullopt until then.
std::optional<std::string> TestShell::open_external(const std::string& target) {
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
    return opener_failure_;
}

// Scripted answers are used first-in, first-out; with none left, the dialog fails with an
// explanatory text. `done` runs after the lock is released, so the callback can call back into the
// shell.
void TestShell::show_dialog(DialogRequest request, std::function<void(DialogAnswer)> done) {
    DialogAnswer answer;
    {
        std::lock_guard lock(mutex_);
        dialogs_.push_back(std::move(request));
        if (dialog_answers_.empty()) {
            answer.kind = DialogAnswer::Kind::failed;
            answer.text = "no dialog answer scripted";
        } else {
            answer = std::move(dialog_answers_.front());
            dialog_answers_.pop_front();
        }
    }
    done(std::move(answer));
}

// Same pattern as show_dialog: the content is copied under the lock and handed over outside it.
void TestShell::read_clipboard(std::function<void(ClipboardText)> done) {
    ClipboardText content;
    {
        std::lock_guard lock(mutex_);
        content = clipboard_;
    }
    done(std::move(content));
}

void TestShell::script_dialog(DialogAnswer answer) {
    std::lock_guard lock(mutex_);
    dialog_answers_.push_back(std::move(answer));
}

void TestShell::fail_opener(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    opener_failure_ = std::move(text);
}

void TestShell::set_clipboard(ClipboardText content) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(content);
}

// These accessors return copies, so tests can inspect them while the App keeps running.
std::vector<std::pair<std::string, std::string>> TestShell::app_events() const {
    std::lock_guard lock(mutex_);
    return app_events_;
}

std::vector<std::string> TestShell::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<DialogRequest> TestShell::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}

namespace {

// mkdtemp replaces the XXXXXX in the string's own buffer, which is why the edited pattern is the
// returned path.
fs::path make_temp_root() {
    std::string pattern = (fs::temp_directory_path() / "velor-harness-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    return fs::path(pattern);
}

} // namespace

// Same as the two-argument constructor, with no hook before set-up.
CommandHarness::CommandHarness(Bodies bodies) : CommandHarness(bodies, {}) {}

// The folder override and the memory secret store are installed before the App exists, so set-up
// reads and writes only inside the temporary root. `before_setup` runs after the entry states are
// registered but before setup_states, and can change the App or the folders first. A failed set-up
// throws.
CommandHarness::CommandHarness(Bodies bodies,
                               const std::function<void(App&, const AppFolders&)>& before_setup)
    : root_(make_temp_root()) {
    folders_ = AppFolders{root_ / "config", root_ / "data", root_ / "program"};
    platform::set_base_folders_override(platform::BaseFolders{folders_.roaming, folders_.local});
    // Credentials stay in memory (the first harness of the process chooses the store).
    platform::install_default_secret_store(std::make_shared<platform::MemorySecretStore>());

    runtime_ = std::make_unique<runtime::Runtime>(2, 2);
    shell_ = std::make_shared<TestShell>();
    page_ = std::make_shared<TestPage>();
    app_ = std::make_shared<App>(*runtime_, shell_);
    register_entry_states(*app_);
    if (before_setup)
        before_setup(*app_, folders_);
    if (auto status = setup_states(app_, folders_); !status.ok())
        throw std::runtime_error("set-up failed: " + status.error().serialize_compact());
    dispatcher_ = bodies == Bodies::built ? make_dispatcher(app_) : Dispatcher::create(app_);
}

// The runtime is stopped first so no queued work runs while the dispatcher and App are destroyed.
// The override is then cleared for the next harness, and the folder is removed through an
// error_code so the destructor never throws.
CommandHarness::~CommandHarness() {
    runtime_->stop();
    dispatcher_.reset();
    app_.reset();
    runtime_.reset();
    platform::set_base_folders_override(std::nullopt);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

CallResult CommandHarness::call(std::string_view name, nlohmann::json args,
                                std::chrono::milliseconds timeout) {
    return call(name, Payload(std::move(args)), timeout);
}

// The promise is shared with the callback, so a reply that arrives after a timeout still has
// somewhere to go. An unknown command returns "rejected" at once; a missing reply throws after
// `timeout`.
CallResult CommandHarness::call(std::string_view name, Payload payload,
                                std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto reply = promise->get_future();
    bool handled = dispatcher_->invoke(name, std::move(payload), page_, [promise](CallResult r) {
        promise->set_value(std::move(r));
    });
    if (!handled)
        return {CallResult::Kind::rejected, commands::command_not_found_text(name)};
    if (reply.wait_for(timeout) != std::future_status::ready)
        throw std::runtime_error("no reply from " + std::string(name));
    return reply.get();
}

} // namespace velor::test
