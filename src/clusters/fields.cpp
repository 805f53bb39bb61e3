/*
 * FieldReader reads typed members out of one JSON object and keeps only the first failure, so a
 * caller can make every read in a row and check ok() once at the end. Each reader goes through
 * find, which returns null once a failure is recorded, which makes every later read a no-op that
 * returns false. Required readers fail on a missing key. Optional readers treat a missing or null
 * member as none and return ok(), so they still report an earlier failure. word and optional_word
 * build on text and turn the string into its index in a word list.
 */
#include "clusters/fields.hpp"

#include <fmt/format.h>

#include "commands/args.hpp"
#include "common/json_read.hpp"

namespace velor::clusters {

// object_ is a reference, so the JSON value must outlive the reader; a non-object is recorded here
// and every later find then returns null.
FieldReader::FieldReader(const nlohmann::json& object, std::string_view record) : object_(object) {
    if (!object.is_object())
        failure_ = commands::invalid_type(object, fmt::format("struct {}", record));
}

const nlohmann::json* FieldReader::find(std::string_view key, bool required) {
    // After a failure no lookup happens: required readers return false with out untouched, while
    // optional ones reset out and return false through ok().
    if (failure_)
        return nullptr;
    auto it = object_.find(key);
    if (it == object_.end()) {
        // A missing required key records the missing-field text, but only if nothing failed before
        // it.
        if (required)
            fail(commands::missing_field(key));
        return nullptr;
    }
    return &*it;
}

bool FieldReader::fail(std::string reason) {
    // The first reason wins; later failures are dropped, and the return is always false, so
    // readers can return fail(...) directly.
    if (!failure_)
        failure_ = std::move(reason);
    return false;
}

bool FieldReader::text(std::string_view key, std::string& out) {
    const auto* value = find(key, true);
    if (!value)
        return false;
    if (!value->is_string())
        return fail(commands::invalid_type(*value, "a string"));
    out = value->get<std::string>();
    return true;
}

bool FieldReader::optional_text(std::string_view key, std::optional<std::string>& out) {
    const auto* value = find(key, false);
    // Missing and null both give none, and ok() rather than true is returned so that an earlier
    // failure still makes this read report false.
    if (!value || value->is_null()) {
        out.reset();
        return ok();
    }
    if (!value->is_string())
        return fail(commands::invalid_type(*value, "a string"));
    out = value->get<std::string>();
    return true;
}

bool FieldReader::boolean(std::string_view key, bool& out) {
    const auto* value = find(key, true);
    if (!value)
        return false;
    if (!value->is_boolean())
        return fail(commands::invalid_type(*value, "a boolean"));
    out = value->get<bool>();
    return true;
}

bool FieldReader::optional_boolean(std::string_view key, std::optional<bool>& out) {
    const auto* value = find(key, false);
    if (!value || value->is_null()) {
        out.reset();
        return ok();
    }
    if (!value->is_boolean())
        return fail(commands::invalid_type(*value, "a boolean"));
    out = value->get<bool>();
    return true;
}

bool FieldReader::u32(std::string_view key, std::uint32_t& out) {
    const auto* value = find(key, true);
    if (!value)
        return false;
    // Whether the value fits, and the failure text when it does not, come from
    // common::json_integer for std::uint32_t.
    auto number = common::json_integer<std::uint32_t>(*value);
    if (!number.ok())
        return fail(number.reason());
    out = *number;
    return true;
}

bool FieldReader::optional_u32(std::string_view key, std::optional<std::uint32_t>& out) {
    const auto* value = find(key, false);
    if (!value || value->is_null()) {
        out.reset();
        return ok();
    }
    auto number = common::json_integer<std::uint32_t>(*value);
    if (!number.ok())
        return fail(number.reason());
    out = *number;
    return true;
}

bool FieldReader::word(std::string_view key, std::span<const std::string_view> words,
                       std::size_t& out) {
    std::string text_value;
    if (!text(key, text_value))
        return false;
    // Exact, case-sensitive, linear match; the index is the word's position, so with
    // environment_words the text "test" gives 2 and "Test" fails as an unknown variant.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == text_value) {
            out = i;
            return true;
        }
    }
    return fail(commands::unknown_variant(text_value, words));
}

bool FieldReader::optional_word(std::string_view key, std::span<const std::string_view> words,
                                std::optional<std::size_t>& out) {
    // Presence and null are checked first so those cases give none; otherwise word runs its own
    // required lookup of the same key, which cannot report it missing.
    const auto* value = find(key, false);
    if (!value || value->is_null()) {
        out.reset();
        return ok();
    }
    std::size_t index = 0;
    if (!word(key, words, index))
        return false;
    out = index;
    return true;
}

} // namespace velor::clusters
