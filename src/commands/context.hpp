// What a command body receives: typed access to the states and arguments the dispatcher has
// already taken and read, the calling page and the shell; and what it gives back.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "commands/table.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"
#include "shell.hpp"

namespace velor {
class App;
}

namespace velor::commands {

// The success value of a body: a JSON value (null by default), or a JSON text already
// written, for replies built by an ordered writer or cached as text.
class BodyOutput {
public:
    BodyOutput() = default;
    BodyOutput(nlohmann::json value) : value_(std::move(value)) {}
    static BodyOutput raw(std::string json_text) {
        BodyOutput out;
        out.value_ = std::move(json_text);
        return out;
    }
    // The JSON text of the reply (compact; invalid UTF-8 replaced).
    std::string into_text() &&;

private:
    std::variant<nlohmann::json, std::string> value_;
};

using BodyResult = Result<BodyOutput>;

class CallContext;
using SyncBody = std::function<BodyResult(CallContext&)>;
using TaskBody = std::function<boost::asio::awaitable<BodyResult>(CallContext&)>;

// Access to a state or an argument that the command does not declare, or with another kind
// than declared, is a fault of the body: it throws std::logic_error, which the dispatcher turns
// into the internal error.
class CallContext {
public:
    CallContext(const CommandSpec& spec, std::shared_ptr<App> app, std::shared_ptr<Page> page);

    const CommandSpec& spec() const { return *spec_; }
    std::string_view command() const { return spec_->name; }
    App& app() const { return *app_; }
    const std::shared_ptr<App>& app_ptr() const { return app_; }
    Shell& shell() const;
    runtime::Runtime& runtime() const;
    // The page that made the call (the dialogs' parent); may be null for headless callers.
    const std::shared_ptr<Page>& page() const { return page_; }

    // A state the command declares, by type.
    template <class S> S& state() const { return *state_ptr<S>(); }
    template <class S> std::shared_ptr<S> state_ptr() const {
        return std::static_pointer_cast<S>(find_state(typeid(S)));
    }

    // Arguments, by their keys.
    const std::string& text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::optional<std::uint32_t> optional_u32(std::string_view key) const;
    std::uint16_t u16(std::string_view key) const;
    std::int64_t s64(std::string_view key) const;
    double f64(std::string_view key) const;
    std::optional<double> optional_f64(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optional_boolean(std::string_view key) const;
    const std::vector<std::string>& texts(std::string_view key) const;
    const std::string& word(std::string_view key) const;
    const Channel& channel(std::string_view key) const;
    // A value of kind "any", or a record (or list of records) read without a typed reader.
    const nlohmann::json& json(std::string_view key) const;
    // The same, moved out (for large manifests).
    nlohmann::json take_json(std::string_view key);
    // An optional record read without a typed reader; null when absent.
    const nlohmann::json* optional_json(std::string_view key) const;
    // True when an optional argument was given (not absent, not null).
    bool present(std::string_view key) const;

    // A record read by its registered reader.
    template <class T> const T& record(std::string_view key) const { return typed<T>(key); }
    // An optional record read by its registered reader; null when absent.
    template <class T> const T* optional_record(std::string_view key) const {
        if (std::holds_alternative<NoValue>(arg(key)))
            return nullptr;
        return &typed<T>(key);
    }
    // A list of records read by their registered reader.
    template <class T> const std::vector<T>& records(std::string_view key) const {
        return typed<std::vector<T>>(key);
    }

    // Runs `fn` on the blocking pool and resumes here with its result.
    template <class Fn> boost::asio::awaitable<std::invoke_result_t<Fn>> blocking(Fn fn) const {
        return runtime::run_blocking(runtime().blocking_pool(), std::move(fn));
    }

    // Filled by the dispatcher before the body runs, in table order.
    void add_state(std::type_index type, std::shared_ptr<void> state);
    void add_arg(ArgValue value);

private:
    const ArgValue& arg(std::string_view key) const;
    ArgValue& arg(std::string_view key);
    const std::shared_ptr<void>& find_state(std::type_index type) const;
    [[noreturn]] void wrong_kind(std::string_view key) const;

    template <class T> const T& typed(std::string_view key) const {
        const auto* held = std::get_if<std::any>(&arg(key));
        const T* value = held ? std::any_cast<T>(held) : nullptr;
        if (!value)
            wrong_kind(key);
        return *value;
    }

    const CommandSpec* spec_;
    std::shared_ptr<App> app_;
    std::shared_ptr<Page> page_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
    std::vector<ArgValue> args_;
};

} // namespace velor::commands
