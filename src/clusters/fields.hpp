// Reading the members of one JSON object into a record, with the texts of the JSON
// deserializer ("missing field `name`", "invalid type: integer `7`, expected a string", ...).
// The first failure is kept; later reads do nothing once one failed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velor::clusters {

class FieldReader {
public:
    // `record` names the expected struct in the failure for a value that is not an object.
    FieldReader(const nlohmann::json& object, std::string_view record);

    bool text(std::string_view key, std::string& out);
    // Missing or null: none.
    bool optional_text(std::string_view key, std::optional<std::string>& out);
    bool boolean(std::string_view key, bool& out);
    bool optional_boolean(std::string_view key, std::optional<bool>& out);
    bool u32(std::string_view key, std::uint32_t& out);
    bool optional_u32(std::string_view key, std::optional<std::uint32_t>& out);
    // A text that must be one of `words`; gives its index.
    bool word(std::string_view key, std::span<const std::string_view> words, std::size_t& out);
    bool optional_word(std::string_view key, std::span<const std::string_view> words,
                       std::optional<std::size_t>& out);

    bool ok() const { return !failure_; }
    const std::optional<std::string>& failure() const { return failure_; }

private:
    // The member, null when missing (a failure when required).
    const nlohmann::json* find(std::string_view key, bool required);
    bool fail(std::string reason);

    const nlohmann::json& object_;
    std::optional<std::string> failure_;
};

} // namespace velor::clusters
