// A shell for tests: a page that records what each channel receives, scripted dialog answers,
// a fake opener and a fake clipboard; and a harness that drives commands through the
// dispatcher with every managed state set up under a temporary folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib.hpp"
#include "shell.hpp"

namespace velor::test {

// Records channel events in arrival order. Once closed, sends fail as for a reloaded page.
class TestPage final : public Page {
public:
    bool send_channel(std::uint32_t channel, std::string json_text) override;

    // The events of one channel so far, as JSON texts.
    std::vector<std::string> events(std::uint32_t channel) const;
    // Waits until the channel has at least `count` events; false on time-out.
    bool wait_for_events(std::uint32_t channel, std::size_t count,
                         std::chrono::milliseconds timeout) const;
    void close();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<std::uint32_t, std::string>> events_;
    bool closed_ = false;
};

class TestShell final : public Shell {
public:
    void emit_app_event(std::string_view name, std::string json_payload) override;
    std::optional<std::string> open_external(const std::string& target) override;
    void show_dialog(DialogRequest request, std::function<void(DialogAnswer)> done) override;
    void read_clipboard(std::function<void(ClipboardText)> done) override;

    // The next dialogs answer with these, in order; without one a dialog fails.
    void script_dialog(DialogAnswer answer);
    // From now on the opener fails with this text (none: it succeeds again).
    void fail_opener(std::optional<std::string> text);
    void set_clipboard(ClipboardText content);

    std::vector<std::pair<std::string, std::string>> app_events() const;
    std::vector<std::string> opened() const;
    std::vector<DialogRequest> dialogs() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> app_events_;
    std::vector<std::string> opened_;
    std::optional<std::string> opener_failure_;
    std::deque<DialogAnswer> dialog_answers_;
    std::vector<DialogRequest> dialogs_;
    ClipboardText clipboard_;
};

// Which bodies the harness's dispatcher starts with.
enum class Bodies { built, none };

// A runtime, the application with the entry states and the set-up step's states (folders
// under a fresh temporary folder, credentials in memory), a dispatcher, a test shell and page.
class CommandHarness {
public:
    explicit CommandHarness(Bodies bodies = Bodies::built);
    // `before_setup` runs after the entry states and before the set-up step; a state it
    // manages (say Accounts on a manual clock) is the one the set-up step keeps.
    CommandHarness(Bodies bodies, const std::function<void(App&, const AppFolders&)>& before_setup);
    ~CommandHarness();
    CommandHarness(const CommandHarness&) = delete;
    CommandHarness& operator=(const CommandHarness&) = delete;

    // Calls a command from the page and waits for its reply; a name that is not a command
    // gives the rejection a headless caller sees.
    CallResult call(std::string_view name, nlohmann::json args = nlohmann::json::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
    CallResult call(std::string_view name, Payload payload,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

    const std::filesystem::path& root() const { return root_; }
    const AppFolders& folders() const { return folders_; }
    runtime::Runtime& runtime() { return *runtime_; }
    App& app() { return *app_; }
    const std::shared_ptr<App>& app_ptr() { return app_; }
    Dispatcher& dispatcher() { return *dispatcher_; }
    TestShell& shell() { return *shell_; }
    TestPage& page() { return *page_; }
    const std::shared_ptr<TestPage>& page_ptr() { return page_; }

private:
    std::filesystem::path root_;
    AppFolders folders_;
    std::unique_ptr<runtime::Runtime> runtime_;
    std::shared_ptr<TestShell> shell_;
    std::shared_ptr<TestPage> page_;
    std::shared_ptr<App> app_;
    std::shared_ptr<Dispatcher> dispatcher_;
};

} // namespace velor::test
