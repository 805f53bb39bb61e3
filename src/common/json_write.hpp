// Writers for records whose keys have a declared order, in the two layouts the program uses:
// compact (no white space at all, for command results) and pretty (files): every member and
// array element on a line of its own, two spaces per level, ": " between key and value, empty
// arrays and objects as [] and {}, no line break after the last brace. Strings are UTF-8 with
// the usual escapes (quotation mark, backslash, control characters as \n, \t, \u001f, ...);
// characters outside ASCII are written as they are. Floats that are not finite are written as
// null; bytes that are not UTF-8 are written as U+FFFD, so writing never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace velor::common {

// Objects keep their members in insertion order.
using OrderedJson = nlohmann::ordered_json;

std::string write_compact(const nlohmann::json& value);
std::string write_compact(const OrderedJson& value);
std::string write_pretty(const nlohmann::json& value);
std::string write_pretty(const OrderedJson& value);

template <class T> inline constexpr bool is_optional_v = false;
template <class T> inline constexpr bool is_optional_v<std::optional<T>> = true;

// Builds one record's object member by member, in the order of the calls; an absent optional
// value is written as null.
class OrderedObject {
public:
    OrderedObject() : value_(OrderedJson::object()) {}

    template <class T>
    requires(!is_optional_v<std::remove_cvref_t<T>>) OrderedObject& add(std::string_view key,
                                                                        T&& value) {
        value_[std::string(key)] = OrderedJson(std::forward<T>(value));
        return *this;
    }
    template <class T> OrderedObject& add(std::string_view key, const std::optional<T>& value) {
        if (value)
            return add(key, *value);
        value_[std::string(key)] = nullptr;
        return *this;
    }

    const OrderedJson& value() const& { return value_; }
    OrderedJson&& value() && { return std::move(value_); }

private:
    OrderedJson value_;
};

} // namespace velor::common
