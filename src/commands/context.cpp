/*
 * Gives a command body typed access to what the dispatcher stored for one call. The dispatcher
 * fills the context through add_state and add_arg, and the body then reads states by type and
 * arguments by key. An argument value is matched to its key by position: the i-th value added
 * belongs to the i-th entry of the spec's argument table, so add_arg must follow table order.
 * Every typed reader goes through arg, which throws std::logic_error for an undeclared key, and
 * through wrong_kind, which throws when the stored variant holds another alternative. The optional
 * readers return empty only for NoValue.
 */
#include "commands/context.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "lib.hpp"

namespace velor::commands {

// The rvalue qualifier lets a stored text be moved out unchanged. A JSON value is dumped compact
// (indent -1), and the replace handler substitutes invalid UTF-8 instead of throwing.
std::string BodyOutput::into_text() && {
    if (auto* text = std::get_if<std::string>(&value_))
        return std::move(*text);
    return std::get<nlohmann::json>(value_).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
}

CallContext::CallContext(const CommandSpec& spec, std::shared_ptr<App> app,
                         std::shared_ptr<Page> page)
    : spec_(&spec), app_(std::move(app)), page_(std::move(page)) {
    // Both vectors are reserved to the sizes the spec declares, so the dispatcher's one add call
    // per declared entry does not reallocate.
    states_.reserve(spec.states.size());
    args_.reserve(spec.args.size());
}

Shell& CallContext::shell() const {
    return app_->shell();
}

runtime::Runtime& CallContext::runtime() const {
    return app_->runtime();
}

void CallContext::add_state(std::type_index type, std::shared_ptr<void> state) {
    states_.emplace_back(type, std::move(state));
}

void CallContext::add_arg(ArgValue value) {
    args_.push_back(std::move(value));
}

// The search is linear and the first entry with an equal type index wins, so a later duplicate is
// never returned. The reference points into states_, and a later add_state may reallocate the
// vector.
const std::shared_ptr<void>& CallContext::find_state(std::type_index type) const {
    for (const auto& [held_type, state] : states_) {
        if (held_type == type)
            return state;
    }
    throw std::logic_error(
        fmt::format("command {} does not declare a state of type {}", spec_->name, type.name()));
}

const ArgValue& CallContext::arg(std::string_view key) const {
    // The bound is the smaller of the two sizes. A key declared in the spec whose value has not
    // been added yet therefore throws instead of reading past args_. For example, with 3 declared
    // args and 2 added, asking for the third key throws.
    for (std::size_t i = 0; i < spec_->args.size() && i < args_.size(); ++i) {
        if (spec_->args[i].key == key)
            return args_[i];
    }
    throw std::logic_error(fmt::format("command {} has no argument `{}`", spec_->name, key));
}

ArgValue& CallContext::arg(std::string_view key) {
    // The non-const overload reuses the const lookup. The const_cast only removes the const that
    // std::as_const added, because the element belongs to this object's non-const args_.
    return const_cast<ArgValue&>(std::as_const(*this).arg(key));
}

void CallContext::wrong_kind(std::string_view key) const {
    throw std::logic_error(
        fmt::format("argument `{}` of command {} is not of the kind read", key, spec_->name));
}

namespace {

template <class T> const T* get(const ArgValue& value) {
    return std::get_if<T>(&value);
}

} // namespace

const std::string& CallContext::text(std::string_view key) const {
    if (auto* value = get<std::string>(arg(key)))
        return *value;
    // wrong_kind is [[noreturn]], so this and the other readers never fall off the end without a
    // value.
    wrong_kind(key);
}

std::optional<std::string> CallContext::optional_text(std::string_view key) const {
    const auto& value = arg(key);
    // Only NoValue maps to nullopt. Any other alternative goes through text, so a present value of
    // another kind still throws.
    if (std::holds_alternative<NoValue>(value))
        return std::nullopt;
    return text(key);
}

std::uint32_t CallContext::u32(std::string_view key) const {
    if (auto* value = get<std::uint32_t>(arg(key)))
        return *value;
    wrong_kind(key);
}

std::optional<std::uint32_t> CallContext::optional_u32(std::string_view key) const {
    if (std::holds_alternative<NoValue>(arg(key)))
        return std::nullopt;
    return u32(key);
}

std::uint16_t CallContext::u16(std::string_view key) const {
    if (auto* value = get<std::uint16_t>(arg(key)))
        return *value;
    wrong_kind(key);
}

std::int64_t CallContext::s64(std::string_view key) const {
    if (auto* value = get<std::int64_t>(arg(key)))
        return *value;
    wrong_kind(key);
}

double CallContext::f64(std::string_view key) const {
    if (auto* value = get<double>(arg(key)))
        return *value;
    wrong_kind(key);
}

std::optional<double> CallContext::optional_f64(std::string_view key) const {
    if (std::holds_alternative<NoValue>(arg(key)))
        return std::nullopt;
    return f64(key);
}

bool CallContext::boolean(std::string_view key) const {
    if (auto* value = get<bool>(arg(key)))
        return *value;
    wrong_kind(key);
}

std::optional<bool> CallContext::optional_boolean(std::string_view key) const {
    if (std::holds_alternative<NoValue>(arg(key)))
        return std::nullopt;
    return boolean(key);
}

const std::vector<std::string>& CallContext::texts(std::string_view key) const {
    if (auto* value = get<std::vector<std::string>>(arg(key)))
        return *value;
    wrong_kind(key);
}

// word reads the same std::string alternative as text; no separate kind is stored for it.
const std::string& CallContext::word(std::string_view key) const {
    return text(key);
}

const Channel& CallContext::channel(std::string_view key) const {
    if (auto* value = get<Channel>(arg(key)))
        return *value;
    wrong_kind(key);
}

const nlohmann::json& CallContext::json(std::string_view key) const {
    if (auto* value = get<nlohmann::json>(arg(key)))
        return *value;
    wrong_kind(key);
}

nlohmann::json CallContext::take_json(std::string_view key) {
    // The JSON is moved out, so the stored argument no longer holds the original value. A later
    // json or take_json on the same key does not see it.
    if (auto* value = std::get_if<nlohmann::json>(&arg(key)))
        return std::move(*value);
    wrong_kind(key);
}

const nlohmann::json* CallContext::optional_json(std::string_view key) const {
    if (std::holds_alternative<NoValue>(arg(key)))
        return nullptr;
    return &json(key);
}

bool CallContext::present(std::string_view key) const {
    // Any alternative other than NoValue counts as present, including an empty string, zero or
    // false.
    return !std::holds_alternative<NoValue>(arg(key));
}

} // namespace velor::commands
