/*
 * Reads, writes and removes account.json, the stored account record. parse_account_json reads the
 * JSON with common::read_json and pulls each field through small helpers, which turn a missing key
 * or a wrong type into the damaged-account error naming the key. serialize_account_json writes the
 * same keys in a fixed order. read_account_file tells a missing file (nullopt) apart from a
 * damaged one, and read_existing_account_file turns the missing case into an invalid_input error.
 * write_account_file replaces the file atomically with owner-only access.
 */
#include "account/record.hpp"

#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"

namespace velor::account {

namespace fs = std::filesystem;

namespace {

// Far above any real record; a larger file is not read into memory.
constexpr std::size_t max_account_file_bytes = 1 << 20;

AppError damaged(std::string detail) {
    return AppError::make(ErrorCode::internal, damaged_account_message)
        .with_detail(std::move(detail));
}

// The pointer refers into `object` and stays valid only while that JSON value lives.
Result<const nlohmann::json*> member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return damaged(fmt::format("missing field `{}`", key));
    return &*it;
}

Result<std::string> text_member(const nlohmann::json& object, const char* key) {
    VELOR_TRY(auto value, member(object, key));
    if (!value->is_string())
        return damaged(
            fmt::format("invalid type for `{}`: {}, expected a string", key, value->type_name()));
    return value->get<std::string>();
}

Result<std::uint64_t> count_member(const nlohmann::json& object, const char* key) {
    VELOR_TRY(auto value, member(object, key));
    // json_integer decides which number forms fit a uint64. Its reason text is wrapped into the
    // damaged error with the key in front.
    return common::json_integer<std::uint64_t>(*value).or_error(
        [&](std::string reason) { return damaged(fmt::format("`{}`: {}", key, reason)); });
}

Result<std::vector<std::string>> texts_member(const nlohmann::json& object, const char* key) {
    VELOR_TRY(auto value, member(object, key));
    if (!value->is_array())
        return damaged(
            fmt::format("invalid type for `{}`: {}, expected an array", key, value->type_name()));
    std::vector<std::string> texts;
    // The first non-string element fails the whole list, and no partial list is kept.
    for (const auto& element : *value) {
        if (!element.is_string())
            return damaged(fmt::format("invalid type in `{}`: {}, expected a string", key,
                                       element.type_name()));
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

} // namespace

Result<Stored> parse_account_json(std::string_view text) {
    auto document = common::read_json(text);
    if (!document)
        return damaged(document.reason());
    const nlohmann::json& object = *document;
    // A top-level array, string or number is damage too, reported with its JSON type name.
    if (!object.is_object())
        return damaged(fmt::format("invalid type: {}, expected an object", object.type_name()));
    Stored record;
    // Fields are read in file order, and the first failure stops the parse. Keys not named here
    // are never read.
    VELOR_TRY(record.first_name, text_member(object, "firstName"));
    VELOR_TRY(record.last_name, text_member(object, "lastName"));
    VELOR_TRY(record.user_name, text_member(object, "userName"));
    VELOR_TRY(record.password_hash, text_member(object, "passwordHash"));
    VELOR_TRY(record.recovery_hashes, texts_member(object, "recoveryHashes"));
    VELOR_TRY(record.last_step, count_member(object, "lastStep"));
    VELOR_TRY(record.created, count_member(object, "created"));
    return record;
}

std::string serialize_account_json(const Stored& record) {
    common::OrderedObject object;
    object.add("firstName", record.first_name)
        .add("lastName", record.last_name)
        .add("userName", record.user_name)
        .add("passwordHash", record.password_hash)
        .add("recoveryHashes", record.recovery_hashes)
        .add("lastStep", record.last_step)
        .add("created", record.created);
    return common::write_pretty(object.value());
}

Result<std::optional<Stored>> read_account_file(const fs::path& path) {
    VELOR_TRY(auto bytes, common::read_file_if_exists(path, max_account_file_bytes));
    // A missing file is an empty optional, not an error. A file that exists but does not parse
    // propagates the damaged error from parse_account_json.
    if (!bytes)
        return std::optional<Stored>{};
    VELOR_TRY(Stored record, parse_account_json(*bytes));
    return std::optional<Stored>(std::move(record));
}

Result<Stored> read_existing_account_file(const fs::path& path) {
    VELOR_TRY(auto existing, read_account_file(path));
    if (!existing)
        return AppError::make(ErrorCode::invalid_input, no_account_message);
    return std::move(*existing);
}

Status write_account_file(const fs::path& path, const Stored& record) {
    return common::write_file_atomic(path, serialize_account_json(record),
                                     {.access = common::FileAccess::owner_only});
}

Status delete_account_file(const fs::path& path) {
    // ENOENT counts as success, so deleting twice, or deleting before any account exists, both
    // return ok. Other errors name the path and the system's error text.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return from_io_error(
            fmt::format("{}: {}", path.string(), io_error_text({errno, std::generic_category()})));
    return ok_status();
}

} // namespace velor::account
