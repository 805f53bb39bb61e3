// The account record and its file account.json: a strict reader (duplicate keys, number
// forms and trailing text are damage) and a writer that emits the keys in their fixed order,
// owner-only, through a temporary file renamed over the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velor::account {

struct Stored {
    std::string first_name;
    std::string last_name;
    std::string user_name;
    std::string password_hash;
    std::vector<std::string> recovery_hashes;
    std::uint64_t last_step = 0;
    std::uint64_t created = 0;

    bool operator==(const Stored&) const = default;
};

inline constexpr std::string_view damaged_account_message = "The Velor account file is damaged.";
inline constexpr std::string_view no_account_message = "There is no Velor account yet.";

// The record held by `text`, or the damage error naming what is wrong.
Result<Stored> parse_account_json(std::string_view text);
// The file form: pretty, keys in order, no line break after the closing brace.
std::string serialize_account_json(const Stored& record);

// The record, or nullopt when the file does not exist.
Result<std::optional<Stored>> read_account_file(const std::filesystem::path& path);
// The record; "There is no Velor account yet." (invalid_input) when the file does not exist.
Result<Stored> read_existing_account_file(const std::filesystem::path& path);
// Replaces the file as a whole; missing folders are created owner-only, the file 0600.
Status write_account_file(const std::filesystem::path& path, const Stored& record);
// Removes the file; a file that does not exist is fine.
Status delete_account_file(const std::filesystem::path& path);

} // namespace velor::account
