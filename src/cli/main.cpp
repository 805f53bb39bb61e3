// velor-cli: the commands of the program without its window.
//
//   velor-cli list
//   velor-cli invoke NAME [JSON-ARGS] [--wait SECONDS] [--dialog-path PATH | --dialog-cancel]
//                                     [--clipboard TEXT]
//   velor-cli batch [--dialog-path PATH | --dialog-cancel] [--clipboard TEXT]
//
// `invoke` runs one command through the same set-up and dispatcher as the desktop program and
// prints every channel event as a JSON line as it arrives, then the result: the JSON value
// (exit 0), the AppError object (exit 1) or the rejection text as a JSON string (exit 2): one
// JSON line each, so that no text a command echoes can start a line of its own.
//
// `batch` reads "NAME [JSON-ARGS]" lines from standard input and runs them one after another in
// one application, so that commands that build on each other (an import session, a sign-in)
// can follow one another; each result is written as soon as it is there. Its exit code is the
// last command's.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_shell.hpp"
#include "lib.hpp"
#include "session_hooks.hpp"

namespace velor::cli {

namespace {

constexpr int exit_usage = 64;
constexpr int exit_startup = 70;
// How long terminals, chats and node-shell pods may take to end when the run is over.
constexpr std::chrono::seconds exit_bound{5};

constexpr std::string_view usage =
    "usage: velor-cli list\n"
    "       velor-cli invoke NAME [JSON-ARGS] [--wait SECONDS]\n"
    "                        [--dialog-path PATH | --dialog-cancel] [--clipboard TEXT]\n"
    "       velor-cli batch [--dialog-path PATH | --dialog-cancel] [--clipboard TEXT]\n";

int usage_error(std::string_view message) {
    std::cerr << "velor-cli: " << message << "\n" << usage;
    return exit_usage;
}

struct InvokeOptions {
    std::string name;
    std::string args = "{}";
    std::chrono::milliseconds wait{0};
    CliAnswers answers;
};

// A number of seconds (fractions allowed), as a duration.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
    double seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > 86400)
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Parses the words after "invoke"; gives the usage error text on failure.
std::variant<InvokeOptions, std::string> parse_invoke(const std::vector<std::string_view>& words) {
    InvokeOptions options;
    std::vector<std::string_view> positional;
    for (std::size_t i = 0; i < words.size(); ++i) {
        auto word = words[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= words.size())
                return std::nullopt;
            return words[++i];
        };
        if (word == "--wait") {
            auto text = value();
            auto wait = text ? parse_seconds(*text) : std::nullopt;
            if (!wait)
                return std::string("--wait needs a number of seconds");
            options.wait = *wait;
        } else if (word == "--dialog-path") {
            auto text = value();
            if (!text)
                return std::string("--dialog-path needs a path");
            options.answers.dialog_path = std::filesystem::path(std::string(*text));
        } else if (word == "--dialog-cancel") {
            options.answers.dialog_cancel = true;
        } else if (word == "--clipboard") {
            auto text = value();
            if (!text)
                return std::string("--clipboard needs a text");
            options.answers.clipboard = std::string(*text);
        } else if (word.starts_with("--")) {
            return "unknown option " + std::string(word);
        } else {
            positional.push_back(word);
        }
    }
    if (options.answers.dialog_cancel && options.answers.dialog_path)
        return std::string("--dialog-path and --dialog-cancel exclude each other");
    if (positional.empty() || positional.size() > 2)
        return std::string("invoke needs a command name and at most one JSON argument object");
    options.name = std::string(positional[0]);
    if (positional.size() == 2)
        options.args = std::string(positional[1]);
    return options;
}

int list_commands() {
    runtime::Runtime runtime(1, 1);
    auto app = std::make_shared<App>(runtime, nullptr);
    auto dispatcher = make_dispatcher(app);
    std::vector<const commands::CommandSpec*> specs;
    for (const auto& spec : commands::command_table())
        specs.push_back(&spec);
    std::sort(specs.begin(), specs.end(),
              [](const auto* a, const auto* b) { return a->name < b->name; });
    for (const auto* spec : specs) {
        std::cout << spec->name << '\t' << commands::run_mode_name(spec->mode) << '\t'
                  << (dispatcher->is_built(spec->name) ? "built" : "not-built") << '\n';
    }
    return 0;
}

int exit_code(const CallResult& result) {
    switch (result.kind) {
    case CallResult::Kind::resolved:
        return 0;
    case CallResult::Kind::failed:
        return 1;
    case CallResult::Kind::rejected:
        return 2;
    }
    return 2;
}

int invoke_command(InvokeOptions options) {
    Payload payload = Payload::from_text(options.args);
    if (payload.unreadable())
        return usage_error("the arguments could not be read: " + *payload.unreadable());
    LineWriter out(stdout);
    CallResult result;
    {
        runtime::Runtime runtime(2, 4);
        auto shell = std::make_shared<CliShell>(out, std::move(options.answers));
        auto app = std::make_shared<App>(runtime, shell);
        register_entry_states(*app);
        if (auto started = setup_app(app); !started.ok()) {
            std::cerr << "velor-cli: start-up failed: " << started.error().serialize_compact()
                      << '\n';
            return exit_startup;
        }
        auto dispatcher = make_dispatcher(app);
        auto page = std::make_shared<CliPage>(out);

        auto promise = std::make_shared<std::promise<CallResult>>();
        auto reply = promise->get_future();
        bool handled =
            dispatcher->invoke(options.name, std::move(payload), page,
                               [promise](CallResult done) { promise->set_value(std::move(done)); });
        result = handled ? reply.get()
                         : CallResult{CallResult::Kind::rejected,
                                      commands::command_not_found_text(options.name)};
        // A streaming command keeps sending while we wait; then its subscriptions end as on a
        // page reload, and the closed page refuses anything still under way.
        if (handled && options.wait.count() > 0)
            std::this_thread::sleep_for(options.wait);
        reset_sessions_on_reload(*app);
        page->close();
        end_sessions_on_exit(*app, exit_bound);
        runtime.stop();
    }
    out.write(result.json());
    return exit_code(result);
}

// One call of a batch line: its result, or the rejection for a name that is not a command.
CallResult call_line(Dispatcher& dispatcher, const std::shared_ptr<CliPage>& page,
                     std::string_view line) {
    auto space = line.find(' ');
    std::string name(line.substr(0, space));
    std::string_view text = space == std::string_view::npos ? "{}" : line.substr(space + 1);
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto reply = promise->get_future();
    bool handled =
        dispatcher.invoke(name, Payload::from_text(text), page,
                          [promise](CallResult done) { promise->set_value(std::move(done)); });
    return handled ? reply.get()
                   : CallResult{CallResult::Kind::rejected, commands::command_not_found_text(name)};
}

int run_batch(CliAnswers answers) {
    LineWriter out(stdout);
    int code = 0;
    runtime::Runtime runtime(2, 4);
    auto shell = std::make_shared<CliShell>(out, std::move(answers));
    auto app = std::make_shared<App>(runtime, shell);
    register_entry_states(*app);
    if (auto started = setup_app(app); !started.ok()) {
        std::cerr << "velor-cli: start-up failed: " << started.error().serialize_compact() << '\n';
        return exit_startup;
    }
    auto dispatcher = make_dispatcher(app);
    auto page = std::make_shared<CliPage>(out);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        auto result = call_line(*dispatcher, page, line);
        out.write(result.json());
        code = exit_code(result);
    }
    reset_sessions_on_reload(*app);
    page->close();
    end_sessions_on_exit(*app, exit_bound);
    runtime.stop();
    return code;
}

int run(int argc, char** argv) {
    std::vector<std::string_view> words(argv + 1, argv + argc);
    if (words.empty())
        return usage_error("no command given");
    if (words[0] == "list") {
        if (words.size() != 1)
            return usage_error("list takes no arguments");
        return list_commands();
    }
    if (words[0] == "batch") {
        // The options of invoke, read by its parser with the mode's name in the command's place.
        std::vector<std::string_view> option_words{"batch"};
        option_words.insert(option_words.end(), words.begin() + 1, words.end());
        auto parsed = parse_invoke(option_words);
        if (auto* message = std::get_if<std::string>(&parsed))
            return usage_error(*message);
        auto& options = std::get<InvokeOptions>(parsed);
        if (options.args != "{}" || options.wait.count() > 0)
            return usage_error("batch takes only the dialog and clipboard options");
        return run_batch(std::move(options.answers));
    }
    if (words[0] == "invoke") {
        auto parsed = parse_invoke({words.begin() + 1, words.end()});
        if (auto* message = std::get_if<std::string>(&parsed))
            return usage_error(*message);
        return invoke_command(std::move(std::get<InvokeOptions>(parsed)));
    }
    return usage_error("unknown command " + std::string(words[0]));
}

} // namespace

} // namespace velor::cli

int main(int argc, char** argv) {
    try {
        return velor::cli::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "velor-cli: " << e.what() << '\n';
        return 70;
    }
}
