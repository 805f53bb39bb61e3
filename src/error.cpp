/*
 * Maps error codes to and from their wire names, builds AppError records and writes them as JSON:
 * appended as compact text, or as nlohmann values sorted by name or kept in declared order. The
 * builders chain on temporaries or on named records, and every detail passes through redact(). The
 * from_* converters go through internal_with, so each gets code internal with the standard message
 * and hint; from_io_error instead gives code io with no hint.
 */
#include "error.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "redact.hpp"

namespace velor {

namespace {

// Indexed by the numeric ErrorCode value, so this order must match the enum's declaration order.
constexpr std::array<std::string_view, error_code_count> code_names = {
    "internal", "invalid_input", "not_found", "io",           "kubeconfig_invalid", "vault",
    "keyring",  "dns",           "tls",       "unauthorized", "forbidden",          "timeout",
    "proxy",    "connection",    "conflict",  "stale",
};

// Shared by the foreign-failure converters so they all carry the same message and hint, differing
// only in detail.
AppError internal_with(std::string detail) {
    return AppError::make(ErrorCode::internal, internal_message)
        .with_detail(std::move(detail))
        .with_hint(internal_hint);
}

} // namespace

std::string_view error_code_name(ErrorCode code) {
    // Indexes directly with the enum's underlying value, e.g. ErrorCode::io (3) gives "io".
    return code_names[static_cast<std::size_t>(code)];
}

std::optional<ErrorCode> error_code_from_name(std::string_view name) {
    // Linear, exact and case-sensitive search; the position found is the enum value, so "io" at
    // index 3 returns ErrorCode::io.
    for (std::size_t i = 0; i < code_names.size(); ++i) {
        if (code_names[i] == name)
            return static_cast<ErrorCode>(i);
    }
    return std::nullopt;
}

// Rvalue overload: moves the record out, so make(...).with_detail(...).with_hint(...) builds
// without copies.
AppError AppError::with_detail(std::string detail) && {
    detail_ = redact(detail);
    return std::move(*this);
}
AppError AppError::with_hint(std::string_view hint) && {
    hint_ = std::string(hint);
    return std::move(*this);
}
AppError& AppError::with_detail(std::string detail) & {
    detail_ = redact(detail);
    return *this;
}
AppError& AppError::with_hint(std::string_view hint) & {
    hint_ = std::string(hint);
    return *this;
}

void serialize_app_error_compact(const AppError& error, std::string& out) {
    // dump(-1) gives compact output, ensure_ascii false keeps non-ASCII text as it is, and the
    // replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
    const auto write_text = [&out](const std::string& text) {
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const auto write_optional = [&](const std::optional<std::string>& text) {
        if (text)
            write_text(*text);
        else
            out += "null";
    };
    // The code name is written between literal quotes without escaping, which works because every
    // wire name is lowercase letters and underscores.
    out += "{\"code\":\"";
    out += error_code_name(error.code());
    out += "\",\"message\":";
    write_text(error.message());
    out += ",\"detail\":";
    write_optional(error.detail());
    out += ",\"hint\":";
    write_optional(error.hint());
    out += '}';
}

std::string AppError::serialize_compact() const {
    std::string out;
    serialize_app_error_compact(*this, out);
    return out;
}

namespace {

// Shared by to_json and to_ordered_json; nlohmann::json keeps object members sorted by key, while
// ordered_json keeps the insertion order below.
template <class Json> Json error_members(const AppError& error) {
    const auto optional_text = [](const std::optional<std::string>& text) {
        return text ? Json(to_valid_utf8(*text)) : Json(nullptr);
    };
    Json j = Json::object();
    j["code"] = std::string(error_code_name(error.code()));
    j["message"] = to_valid_utf8(error.message());
    j["detail"] = optional_text(error.detail());
    j["hint"] = optional_text(error.hint());
    return j;
}

} // namespace

nlohmann::json AppError::to_json() const {
    return error_members<nlohmann::json>(*this);
}

nlohmann::ordered_json AppError::to_ordered_json() const {
    return error_members<nlohmann::ordered_json>(*this);
}

void to_json(nlohmann::json& j, ErrorCode code) {
    j = std::string(error_code_name(code));
}

void to_json(nlohmann::json& j, const AppError& error) {
    j = error.to_json();
}

nlohmann::json app_error_to_ipc(AppError error) {
    try {
        return error.to_json();
    } catch (const std::exception& e) {
        // If building the value throws, the exception's text becomes the payload, so the front end
        // always gets an answer.
        return nlohmann::json(std::string(e.what()));
    }
}

std::string io_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

AppError internal_error(std::string detail) {
    return internal_with(std::move(detail));
}
AppError from_poison_error() {
    return internal_with("poisoned lock: another task failed inside");
}
AppError from_json_error(std::string text) {
    return internal_with(std::move(text));
}
AppError from_base64_error(std::string text) {
    return internal_with(std::move(text));
}
AppError from_runtime_error(std::string text) {
    return internal_with(std::move(text));
}
AppError from_string(std::string text) {
    return internal_with(std::move(text));
}
AppError from_dialog_path_error(std::string text) {
    return internal_with(std::move(text));
}
AppError from_url_error(std::string text) {
    return internal_with(std::move(text));
}
// Unlike from_io_error, this reports the failure with code internal.
AppError from_io_error_internal(const std::error_code& ec) {
    return internal_with(io_error_text(ec));
}
AppError from_int_conversion_error() {
    return internal_with("out of range integral type conversion attempted");
}
AppError from_yaml_error(std::string text) {
    return internal_with(std::move(text));
}
AppError from_join_error(std::string text) {
    return internal_with(std::move(text));
}
AppError from_query_encoding_error(std::string text) {
    return internal_with(std::move(text));
}

AppError from_io_error(const std::error_code& ec) {
    // Formats the code with io_error_text and delegates, so both overloads build the same kind of
    // record.
    return from_io_error(io_error_text(ec));
}
AppError from_io_error(std::string text) {
    return AppError::make(ErrorCode::io, io_message).with_detail(std::move(text));
}

} // namespace velor
