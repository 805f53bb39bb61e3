// The strict JSON reader for records and settings files: nlohmann's parser driven through its
// SAX interface, so that a key given twice in one object, nesting past a limit and (unless
// allowed) text after the value are refused, each with the line and column where it happened.
//
// Numbers keep the form they were written in: an integer text that fits 64 bits becomes an
// integer value (unsigned when not negative, signed otherwise), a text with a fraction or an
// exponent becomes a float, so `1.0` stays a float and can be refused where a count is
// required. An integer text beyond 64 bits becomes a float, as in every JSON reader.
// `json_integer` then checks that a number is an integer that fits the target type.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/outcome.hpp"

namespace velor::common {

// The nesting every reader of outside JSON allows; deeper texts are refused, so that the
// recursive walks over what was read (copies, dumps, conversions) stay shallow.
inline constexpr std::size_t json_max_depth = 128;

// What a selective reader does with one member of an object.
enum class JsonMember {
    skip,     // read past (its syntax and nesting checked), never stored or looked into
    keep,     // stored; the members of an object value are asked about again (an array value
              // is stored empty: select sees object members only)
    keep_all, // stored whole
};

// A key given twice in one object, when the reader keeps the later value instead of refusing it.
struct RepeatedKey {
    std::size_t depth = 0;    // of the object holding the key: 1 for the top-level object
    std::string top_member;   // the top-level member the key lies under (the key itself at 1)
    bool under_array = false; // the top-level member's value is an array
    std::string reason;       // "duplicate field `name` at line 3 column 5"
};

struct JsonReadOptions {
    bool allow_trailing_text = false; // else anything but white space after the value is refused
    std::size_t max_depth = json_max_depth; // nested arrays and objects
    std::size_t max_size = 0;               // bytes of text; 0 for no limit
    // A repeated key is no error: the later value replaces the earlier one.
    bool keep_repeated_keys = false;
    // With keep_repeated_keys, the repetitions in objects at most three levels deep are noted
    // here (the first under each top-level member), for readers that refuse some of them; a
    // text with more than `max_noted_repeats` of them is refused.
    std::vector<RepeatedKey>* repeated_keys = nullptr;
    // A member given twice in the root object: the later value replaces the earlier one (a map
    // keyed by id) instead of being refused. Deeper objects still refuse one.
    bool root_later_member_wins = false;
    // When set, asked for every member of the root object and of each object kept with
    // `keep`, with the keys from the root to the member; what is skipped costs no memory, so
    // a large document can be read for the few members a reader uses. Unset: all is kept.
    std::function<JsonMember(std::span<const std::string> path)> select;
};

inline constexpr std::size_t max_noted_repeats = 64;

// The value of a JSON text. A text longer than `max_size` is refused unread ("the text is
// larger than N bytes"). A failure's reason reads like "duplicate field `name` at line 3
// column 5", "trailing characters at line 1 column 12" or the parser's own words with the
// position; it never quotes the text read (the parser's "last read" excerpt is left out, as it
// may be part of a secret).
Outcome<nlohmann::json> read_json(std::string_view text, const JsonReadOptions& options = {});

// The value of a JSON text from a peer (a cluster, a service, a plugin): nesting bounded as
// above, at most `max_size` bytes (0 for no limit), trailing text refused, and a repeated key
// keeping its later value as peers' own JSON libraries do.
Outcome<nlohmann::json> read_peer_json(std::string_view text, std::size_t max_size = 0);

// The same, as a value that is_discarded() when the text cannot be read.
nlohmann::json peer_json_or_discarded(std::string_view text, std::size_t max_size = 0);

// "invalid type: integer, expected a string": the kind of value found and the one expected,
// never the value itself, for readers of files that may hold secrets (kubeconfigs, records).
std::string json_type_mismatch(const nlohmann::json& value, std::string_view expected);

// The text of `object`'s member `key`; empty when there is no such member or it is no string.
std::string string_member(const nlohmann::json& object, std::string_view key);

// The reason `json_integer` gives for a value that is not a fitting integer, e.g. "invalid type:
// floating point `1.0`, expected an integer" or "invalid value: integer `70000`, expected an
// integer from 0 to 65535".
std::string json_integer_reason(const nlohmann::json& value, std::intmax_t min, std::uintmax_t max);

// The value as an integer of type T, when it is a JSON integer (not a float, whatever its value)
// within the range of T.
template <std::integral T>
requires(!std::same_as<T, bool>) Outcome<T> json_integer(const nlohmann::json& value) {
    constexpr auto min = static_cast<std::intmax_t>(std::numeric_limits<T>::min());
    constexpr auto max = static_cast<std::uintmax_t>(std::numeric_limits<T>::max());
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= max)
            return static_cast<T>(v);
    } else if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= min && (v < 0 || static_cast<std::uintmax_t>(v) <= max))
            return static_cast<T>(v);
    }
    return Failure{json_integer_reason(value, min, max)};
}

} // namespace velor::common
