/*
 * Turns one JSON argument of a command call into a typed ArgValue, or into a Rejection text for
 * the caller. read_argument finds the argument's key in the payload, settles absent and null
 * optional values, and hands the rest to read_value, which picks a reader by the argument's kind.
 * Readers report type and range errors as a common::Failure worded like the JSON deserializer,
 * built by describe_unexpected and its siblings, and read_argument wraps these in the "invalid
 * args" text. The channel reader instead returns a finished Rejection, which passes through
 * unwrapped.
 */
#include "commands/args.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace velor::commands {

namespace {

using Json = nlohmann::json;
using Read = std::variant<ArgValue, common::Failure, Rejection>;

// Marks a channel reference in a text argument: parse_channel_id strips it, and channel_value_text
// names it in its rejection, so "__CHANNEL__:7" stands for channel 7.
constexpr std::string_view channel_prefix = "__CHANNEL__:";

// A string as the deserializer quotes it: escapes for quotes, backslashes and control
// characters, everything else as it is.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    // Bytes are walked as unsigned so that bytes from 0x80 up compare as large and are copied one
    // by one unchanged, leaving multi-byte UTF-8 sequences intact.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// A float with a decimal point even when it is integral ("1.0", not "1").
std::string float_text(double value) {
    // fmt's shortest form drops the fraction of integral values, so 1.0 prints as "1" and gets
    // ".0" appended; texts with an exponent such as "1e+20", and "inf" or "nan" (which contain an
    // n), are left as they are.
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

// The value of a JSON integer as unsigned, or none when it is negative.
std::optional<std::uint64_t> as_unsigned(const Json& value) {
    // nlohmann::json holds non-negative parsed integers as unsigned and negative ones as signed,
    // so only the signed branch can be negative; callers check is_number_integer before calling.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    auto signed_value = value.get<std::int64_t>();
    if (signed_value < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
}

Read read_text(Json& value) {
    if (!value.is_string())
        return common::Failure{invalid_type(value, "a string")};
    // Moves the string out of the payload instead of copying it, which is why the value is taken
    // by non-const reference and the key must not be read again.
    return ArgValue(std::move(value.get_ref<std::string&>()));
}

template <class T> Read read_unsigned(const Json& value, std::string_view expected) {
    if (!value.is_number_integer())
        return common::Failure{invalid_type(value, expected)};
    auto number = as_unsigned(value);
    // Negative values and values above T's maximum are invalid values rather than invalid types,
    // e.g. 70000 for u16 gives "invalid value: integer `70000`, expected u16".
    if (!number || *number > std::numeric_limits<T>::max())
        return common::Failure{invalid_value(value, expected)};
    return ArgValue(static_cast<T>(*number));
}

Read read_s64(const Json& value) {
    if (!value.is_number_integer())
        return common::Failure{invalid_type(value, "i64")};
    // A non-negative integer may be held as unsigned, so one above the int64 maximum is refused
    // here, before the signed get.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return common::Failure{invalid_value(value, "i64")};
    return ArgValue(value.get<std::int64_t>());
}

Read read_f64(const Json& value) {
    if (!value.is_number())
        return common::Failure{invalid_type(value, "f64")};
    return ArgValue(value.get<double>());
}

Read read_boolean(const Json& value) {
    if (!value.is_boolean())
        return common::Failure{invalid_type(value, "a boolean")};
    return ArgValue(value.get<bool>());
}

Read read_text_list(const Json& value) {
    if (!value.is_array())
        return common::Failure{invalid_type(value, "a sequence")};
    std::vector<std::string> items;
    items.reserve(value.size());
    // The first non-string element fails the whole list and is described on its own, e.g. ["a", 2]
    // gives "invalid type: integer `2`, expected a string".
    for (const auto& element : value) {
        if (!element.is_string())
            return common::Failure{invalid_type(element, "a string")};
        items.push_back(element.get<std::string>());
    }
    return ArgValue(std::move(items));
}

Read from_outcome(common::Outcome<std::any> read) {
    if (!read.ok())
        return common::Failure{read.reason()};
    return ArgValue(std::move(read).value());
}

Read read_record(const ArgSpec& arg, Json& value, const RecordReaders& readers) {
    // A reader registered under the record's name takes precedence; without one, any JSON object
    // is accepted unchecked beyond being an object and is moved out of the payload as JSON.
    if (auto it = readers.find(arg.type); it != readers.end())
        return from_outcome(it->second.one(value));
    if (!value.is_object())
        return common::Failure{invalid_type(value, fmt::format("struct {}", arg.type))};
    return ArgValue(std::move(value));
}

Read read_record_list(const ArgSpec& arg, Json& value, const RecordReaders& readers) {
    if (auto it = readers.find(arg.type); it != readers.end())
        return from_outcome(it->second.list(value));
    if (!value.is_array())
        return common::Failure{invalid_type(value, "a sequence")};
    for (const auto& element : value) {
        if (!element.is_object())
            return common::Failure{invalid_type(element, fmt::format("struct {}", arg.type))};
    }
    return ArgValue(std::move(value));
}

Read read_word(const ArgSpec& arg, const Json& value) {
    // A unit variant may also come as an object whose single key is the word, with null.
    if (value.is_object() && value.size() == 1 && value.begin()->is_null())
        return read_word(arg, Json(value.begin().key()));
    if (!value.is_string())
        return common::Failure{invalid_type(value, "a string")};
    const auto& word = value.get_ref<const std::string&>();
    // Only an exact, case-sensitive match with one of the argument's declared words is accepted,
    // and the matched text is returned as a string.
    for (auto candidate : arg.words) {
        if (candidate == word)
            return ArgValue(word);
    }
    return common::Failure{unknown_variant(word, arg.words)};
}

Read read_channel(const Json& value, const std::shared_ptr<Page>& page) {
    if (!value.is_string())
        return common::Failure{invalid_type(value, "a string")};
    const auto& text = value.get_ref<const std::string&>();
    auto id = parse_channel_id(text);
    // A string in the wrong form yields a Rejection rather than a Failure, so read_argument passes
    // its text on without the "invalid args" wrapper; a non-string still fails as an invalid type.
    if (!id)
        return Rejection{channel_value_text(text)};
    return ArgValue(Channel(page, *id));
}

Read read_value(const ArgSpec& arg, Json& value, const std::shared_ptr<Page>& page,
                const RecordReaders& readers) {
    switch (arg.kind) {
    case ArgKind::text:
        return read_text(value);
    case ArgKind::u32:
        return read_unsigned<std::uint32_t>(value, "u32");
    case ArgKind::u16:
        return read_unsigned<std::uint16_t>(value, "u16");
    case ArgKind::s64:
        return read_s64(value);
    case ArgKind::f64:
        return read_f64(value);
    case ArgKind::boolean:
        return read_boolean(value);
    case ArgKind::text_list:
        return read_text_list(value);
    case ArgKind::record:
        return read_record(arg, value, readers);
    case ArgKind::record_list:
        return read_record_list(arg, value, readers);
    case ArgKind::word:
        return read_word(arg, value);
    case ArgKind::any:
        return ArgValue(std::move(value));
    case ArgKind::channel:
        return read_channel(value, page);
    }
    return common::Failure{"unknown argument kind"};
}

} // namespace

// Names a JSON value's kind as the deserializer's messages do, with the value itself for scalars,
// e.g. integer `7`, floating point `1.0` or string "x"; a discarded value falls through to "unit
// value".
std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string:
        return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    case Json::value_t::discarded:
        break;
    }
    return "unit value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_unexpected(value), expected);
}

// E.g. word c with words a and b gives "unknown variant `c`, expected one of `a`, `b`"; an empty
// list gets its own wording.
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
    if (words.empty())
        return fmt::format("unknown variant `{}`, there are no variants", word);
    std::string list;
    for (auto candidate : words) {
        if (!list.empty())
            list += ", ";
        list += fmt::format("`{}`", candidate);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", word, list);
}

std::string missing_field(std::string_view field) {
    return fmt::format("missing field `{}`", field);
}

common::Outcome<std::size_t> read_variant_tag(const Json& value, std::string_view tag,
                                              std::span<const std::string_view> words,
                                              std::string_view record) {
    if (!value.is_object())
        return common::Failure{
            invalid_type(value, fmt::format("internally tagged enum {}", record))};
    auto member = value.find(tag);
    if (member == value.end())
        return common::Failure{missing_field(tag)};
    if (!member->is_string())
        return common::Failure{invalid_type(*member, "variant identifier")};
    const auto& word = member->get_ref<const std::string&>();
    // Returns the index of the first equal word, e.g. tag "kind", words {a, b} and {"kind": "b"}
    // give 1.
    for (std::size_t index = 0; index < words.size(); ++index)
        if (words[index] == word)
            return index;
    return common::Failure{unknown_variant(word, words)};
}

std::string command_not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    // Wraps its own reason in invalid_args_text, so the command and key appear twice, e.g.
    // "invalid args `id` for command `c`: command c missing required key id".
    return invalid_args_text(command, key,
                             fmt::format("command {} missing required key {}", command, key));
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return invalid_args_text(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command, key));
}

std::string channel_value_text(std::string_view value) {
    return fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", value,
                       channel_prefix);
}

std::string state_missing_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} needs the state `{}`, which was never registered", command, key);
}

std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
    if (!text.starts_with(channel_prefix))
        return std::nullopt;
    auto digits = text.substr(channel_prefix.size());
    // Letting only ASCII digits through refuses signs, spaces and an empty number; from_chars then
    // refuses numbers beyond the uint32 range, such as "__CHANNEL__:4294967296", through its error
    // code.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return id;
}

std::variant<ArgValue, Rejection> read_argument(const CommandSpec& command, const ArgSpec& arg,
                                                PayloadView payload,
                                                const std::shared_ptr<Page>& page,
                                                const RecordReaders& readers) {
    // A bytes payload has no keys, so every argument, optional ones included, is refused with the
    // bytes payload text.
    if (!payload.args)
        return Rejection{bytes_payload_text(command.name, arg.key)};
    Json* value = nullptr;
    // A payload that is not an object is treated as having no keys, so every argument counts as
    // absent.
    if (payload.args->is_object()) {
        auto it = payload.args->find(arg.key);
        if (it != payload.args->end())
            value = &*it;
    }
    if (!value) {
        if (arg.optional)
            return ArgValue(NoValue{});
        return Rejection{missing_key_text(command.name, arg.key)};
    }
    // Null counts as absent only for optional arguments; for a required one it goes on to its
    // reader, where kind "any" accepts it and readers that check the type refuse it.
    if (arg.optional && value->is_null())
        return ArgValue(NoValue{});

    auto read = read_value(arg, *value, page, readers);
    // Failures get the command and key put in front, e.g. "invalid args `limit` for command
    // `audit_recent`: invalid type: string "x", expected u32"; Rejections already hold their full
    // text.
    if (auto* failure = std::get_if<common::Failure>(&read))
        return Rejection{invalid_args_text(command.name, arg.key, failure->reason)};
    if (auto* rejection = std::get_if<Rejection>(&read))
        return std::move(*rejection);
    return std::move(std::get<ArgValue>(read));
}

} // namespace velor::commands
