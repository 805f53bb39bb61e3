// Reading the arguments of a call: one reader per argument kind of the command table, the
// record readers that subsystems register for their record types, and the rejection texts.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "common/json_read.hpp"
#include "common/outcome.hpp"
#include "shell.hpp"

namespace velor::commands {

// An optional argument that was absent or null.
struct NoValue {
    bool operator==(const NoValue&) const = default;
};

// A value read for one argument. Records read by a registered reader are held as std::any
// (a list of them as std::any holding std::vector<T>); records without a reader, and values
// of kind "any", as JSON.
using ArgValue =
    std::variant<NoValue, std::string, std::uint32_t, std::uint16_t, std::int64_t, double, bool,
                 std::vector<std::string>, nlohmann::json, Channel, std::any>;

// A subsystem's reader of one record type: the record, or the reason (in the texts below) why
// the JSON value cannot be read as one.
template <class T> using RecordReader = std::function<common::Outcome<T>(const nlohmann::json&)>;

// A record reader with its type erased, for one value and for a list of values.
struct ErasedRecordReader {
    std::function<common::Outcome<std::any>(const nlohmann::json&)> one;
    std::function<common::Outcome<std::any>(const nlohmann::json&)> list;
};

template <class T> ErasedRecordReader erase_record_reader(RecordReader<T> reader);

// Record name -> reader. A record without a reader is read as any JSON object.
using RecordReaders = std::map<std::string, ErasedRecordReader, std::less<>>;

// Texts in the style of the JSON deserializer: "invalid type: string \"x\", expected u32".
std::string describe_unexpected(const nlohmann::json& value); // string "x", integer `7`, map, ...
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(const nlohmann::json& value, std::string_view expected);
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);
std::string missing_field(std::string_view field);

// The variant of an internally tagged record: the index in `words` of its text member `tag`, or
// the reason (not an object, missing tag, not a text, unknown variant).
common::Outcome<std::size_t> read_variant_tag(const nlohmann::json& value, std::string_view tag,
                                              std::span<const std::string_view> words,
                                              std::string_view record);

// The dispatcher's rejection texts.
std::string command_not_found_text(std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string channel_value_text(std::string_view value);
std::string state_missing_text(std::string_view command, std::string_view key);

// The channel number of "__CHANNEL__:<number>", if the text has that form.
std::optional<std::uint32_t> parse_channel_id(std::string_view text);

// The arguments of a call as the page or velor-cli wrote them, read with the nesting bound of
// every outside JSON text and a size bound. A key given twice keeps its later value here and is
// noted: the argument readers refuse it where it is a repeated argument or a repeated member of
// a record, and leave it to maps and to values of kind "any".
inline constexpr std::size_t max_arguments_text = 64u << 20;
struct CallArguments {
    nlohmann::json args;
    std::vector<common::RepeatedKey> repeated;
};
common::Outcome<CallArguments> read_call_arguments(std::string_view text);

// The payload of a call as the readers see it: a JSON value (any kind; not an object means no
// keys), or raw bytes. Values read are moved out of it, so large ones are not copied.
struct PayloadView {
    nlohmann::json* args = nullptr; // null for a bytes payload
    const std::vector<common::RepeatedKey>* repeated = nullptr;
};

struct Rejection {
    std::string text;
};

// Reads one argument of `command` from the payload (each key is read once).
std::variant<ArgValue, Rejection> read_argument(const CommandSpec& command, const ArgSpec& arg,
                                                PayloadView payload,
                                                const std::shared_ptr<Page>& page,
                                                const RecordReaders& readers);

template <class T> ErasedRecordReader erase_record_reader(RecordReader<T> reader) {
    auto shared = std::make_shared<RecordReader<T>>(std::move(reader));
    ErasedRecordReader erased;
    erased.one = [shared](const nlohmann::json& value) -> common::Outcome<std::any> {
        auto read = (*shared)(value);
        if (!read.ok())
            return common::Failure{read.reason()};
        return std::any(std::move(read).value());
    };
    erased.list = [shared](const nlohmann::json& value) -> common::Outcome<std::any> {
        if (!value.is_array())
            return common::Failure{invalid_type(value, "a sequence")};
        std::vector<T> items;
        items.reserve(value.size());
        for (const auto& element : value) {
            auto read = (*shared)(element);
            if (!read.ok())
                return common::Failure{read.reason()};
            items.push_back(std::move(read).value());
        }
        return std::any(std::move(items));
    };
    return erased;
}

} // namespace velor::commands
