// The one failure value of the backend: AppError, its codes, and Result<T>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace velor {

enum class ErrorCode : std::uint8_t {
    internal = 0,
    invalid_input,
    not_found,
    io,
    kubeconfig_invalid,
    vault,
    keyring,
    dns,
    tls,
    unauthorized,
    forbidden,
    timeout,
    proxy,
    connection,
    conflict,
    stale,
};

inline constexpr int error_code_count = 16;

// The wire name of a code ("internal", "invalid_input", ...).
std::string_view error_code_name(ErrorCode code);
// The code for a wire name, if it is one.
std::optional<ErrorCode> error_code_from_name(std::string_view name);

inline constexpr std::string_view internal_message = "Something went wrong inside Velor.";
inline constexpr std::string_view internal_hint =
    "Try again. If it keeps happening, send the log file to the Velor maintainers.";
inline constexpr std::string_view io_message = "A file could not be read or written.";

class AppError {
public:
    AppError(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

    // Building operations; each returns the record so that calls chain. The detail is stored
    // as redact() returns it; message and hint are stored unchanged.
    static AppError make(ErrorCode code, std::string_view message) {
        return AppError(code, std::string(message));
    }
    AppError with_detail(std::string detail) &&;
    AppError with_hint(std::string_view hint) &&;
    AppError& with_detail(std::string detail) &;
    AppError& with_hint(std::string_view hint) &;

    ErrorCode code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::optional<std::string>& detail() const { return detail_; }
    const std::optional<std::string>& hint() const { return hint_; }

    // {"code","message","detail","hint"} in that order, null for absent detail or hint, as
    // compact text (see serialize_app_error_compact).
    std::string serialize_compact() const;
    // The same four members as a JSON value (whose members are then ordered by name). Texts
    // that are not valid UTF-8 have their invalid sequences replaced, so the value can always
    // be written.
    nlohmann::json to_json() const;
    // The same members in their declared order, for records that embed an error.
    nlohmann::ordered_json to_ordered_json() const;

    bool operator==(const AppError&) const = default;

private:
    ErrorCode code_;
    std::string message_;
    std::optional<std::string> detail_;
    std::optional<std::string> hint_;
};

// Appends the record as compact JSON (no spaces or line breaks, members code, message,
// detail, hint in that order) to `out`; used where the record is a member of a stream event.
void serialize_app_error_compact(const AppError& error, std::string& out);

// nlohmann::json hooks: an ErrorCode is written as its wire name alone (a JSON string), an
// AppError as AppError::to_json.
void to_json(nlohmann::json& j, ErrorCode code);
void to_json(nlohmann::json& j, const AppError& error);

// The payload with which a failed command's call is answered to the front end: the record
// as a JSON value; if it cannot be written, a JSON string with the text of that failure.
nlohmann::json app_error_to_ipc(AppError error);

// Conversions of foreign failures: code internal, the standard message and hint, the
// source's text as (redacted) detail.
AppError internal_error(std::string detail);
AppError from_poison_error();
AppError from_json_error(std::string text);
AppError from_base64_error(std::string text);
AppError from_runtime_error(std::string text);
AppError from_string(std::string text);
AppError from_dialog_path_error(std::string text);
AppError from_url_error(std::string text);
AppError from_io_error_internal(const std::error_code& ec);
AppError from_int_conversion_error();
AppError from_yaml_error(std::string text);
AppError from_join_error(std::string text);
AppError from_query_encoding_error(std::string text);
// An I/O error on a user's file: code io, "A file could not be read or written.", no hint.
AppError from_io_error(const std::error_code& ec);
AppError from_io_error(std::string text);

// The system's message for an error code, with its number ("No such file or directory (os error
// 2)").
std::string io_error_text(const std::error_code& ec);

// Result<T>: a value or an AppError.
template <class T> class [[nodiscard]] Result {
public:
    using value_type = T;
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, T> &&
                                                !std::is_same_v<std::decay_t<U>, AppError> &&
                                                !std::is_same_v<std::decay_t<U>, Result<T>>>>
    Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
    Result(AppError e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    AppError& error() & { return std::get<1>(v_); }
    const AppError& error() const& { return std::get<1>(v_); }
    AppError&& error() && { return std::get<1>(std::move(v_)); }

    template <class U> T value_or(U&& fallback) const& {
        return ok() ? value() : T(std::forward<U>(fallback));
    }

private:
    std::variant<T, AppError> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
    using value_type = void;
    Result() = default;
    Result(AppError e) : e_(std::move(e)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {}
    AppError& error() & { return *e_; }
    const AppError& error() const& { return *e_; }
    AppError&& error() && { return std::move(*e_); }

private:
    std::optional<AppError> e_;
};

using Status = Result<void>;

inline Status ok_status() {
    return {};
}

} // namespace velor

// Propagation helpers: VELOR_TRY(auto x, expr) binds the value or returns the error;
// VELOR_CO_TRY does the same inside a coroutine.
#define VELOR_CONCAT_INNER(a, b) a##b
#define VELOR_CONCAT(a, b) VELOR_CONCAT_INNER(a, b)
#define VELOR_TRY_IMPL(tmp, decl, expr, ret)                                                       \
    auto tmp = (expr);                                                                             \
    if (!tmp.ok())                                                                                 \
        ret std::move(tmp).error();                                                                \
    decl = std::move(tmp).value()
#define VELOR_TRY(decl, expr)                                                                      \
    VELOR_TRY_IMPL(VELOR_CONCAT(velor_try_, __LINE__), decl, expr, return )
#define VELOR_CO_TRY(decl, expr)                                                                   \
    VELOR_TRY_IMPL(VELOR_CONCAT(velor_try_, __LINE__), decl, expr, co_return )
#define VELOR_CHECK(expr)                                                                          \
    do {                                                                                           \
        auto velor_check_ = (expr);                                                                \
        if (!velor_check_.ok())                                                                    \
            return std::move(velor_check_).error();                                                \
    } while (0)
#define VELOR_CO_CHECK(expr)                                                                       \
    do {                                                                                           \
        auto velor_check_ = (expr);                                                                \
        if (!velor_check_.ok())                                                                    \
            co_return std::move(velor_check_).error();                                             \
    } while (0)
