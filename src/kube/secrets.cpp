/*
 * Works on one key of one Secret: it checks key names, reads the front end's set or remove
 * request, turns a set value into the Base64 text kept in the Secret's data, reads a key back and
 * changes it with a merge patch. reveal_secret_key and patch_secret_key are coroutines on a
 * KubeClient, and both address Secrets through secrets_of as core v1 "secrets" in the given
 * namespace. A revealed value comes back as text when its bytes are UTF-8, else as Base64 flagged
 * binary, which matches the shape secret_value_for accepts.
 */
#include "kube/secrets.hpp"

#include <array>

#include "commands/args.hpp"
#include "common/base64.hpp"
#include "common/json_write.hpp"
#include "common/utf8.hpp"
#include "kube/actions.hpp"

namespace velor::kube {

namespace {

using boost::asio::awaitable;
using common::Failure;
using nlohmann::json;

constexpr std::size_t max_key_length = 253;
// 1 MiB of Base64 text.
constexpr std::size_t max_value_length = 0x100000;

// ASCII only, so any byte of a multi-byte UTF-8 character fails.
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

ObjectHandle secrets_of(const KubeClient& client, const std::string& namespace_) {
    // The empty group is the core API group.
    return {client, "", "v1", "secrets", namespace_};
}

} // namespace

Status check_secret_key(std::string_view key) {
    // The empty key fails at once; once valid is false, the loop cannot set it back to true.
    bool valid = !key.empty() && key.size() <= max_key_length;
    for (char c : key)
        valid = valid && is_key_char(c);
    if (!valid)
        return AppError::make(ErrorCode::invalid_input, "This is not a valid Secret key.");
    return ok_status();
}

common::Outcome<SecretKeyChange> read_secret_key_change(const json& value) {
    static constexpr std::array<std::string_view, 2> types = {"set", "remove"};
    // read_variant_tag gives the index of the tag within types.
    auto index = commands::read_variant_tag(value, "type", types, "SecretKeyChange");
    if (!index)
        return Failure{index.reason()};
    SecretKeyChange change;
    // A remove reads neither value nor binary; the default type is already remove.
    if (types[*index] == "remove")
        return change;
    change.type = SecretKeyChange::Type::set;
    auto text = value.find("value");
    if (text == value.end())
        return Failure{commands::missing_field("value")};
    if (!text->is_string())
        return Failure{commands::invalid_type(*text, "a string")};
    auto binary = value.find("binary");
    if (binary == value.end())
        return Failure{commands::missing_field("binary")};
    if (!binary->is_boolean())
        return Failure{commands::invalid_type(*binary, "a boolean")};
    change.value = text->get<std::string>();
    change.binary = binary->get<bool>();
    return change;
}

std::string write_revealed_value(const RevealedValue& revealed) {
    return common::write_compact(common::OrderedObject()
                                     .add("value", revealed.value)
                                     .add("binary", revealed.binary)
                                     .value());
}

Result<std::string> secret_value_for(const SecretKeyChange& change) {
    std::string encoded = change.value;
    // Plain text is Base64-encoded here; a binary value must already be Base64, is only checked by
    // decoding, and is stored as given.
    if (!change.binary)
        encoded = common::base64_encode(change.value);
    else if (!common::base64_decode(change.value).ok())
        return AppError::make(ErrorCode::invalid_input, "The value is not valid base64.");
    // The limit applies to the encoded length: 786,432 bytes of text encode to exactly 1,048,576
    // characters and pass, while 786,433 bytes give 1,048,580 and are refused.
    if (encoded.size() > max_value_length)
        return AppError::make(ErrorCode::invalid_input,
                              "The value is too large for a Secret (1 MiB).");
    return encoded;
}

json secret_key_change_record(std::string_view key) {
    return {{"key", key}};
}

awaitable<Result<RevealedValue>> reveal_secret_key(const KubeClient& client,
                                                   const std::string& namespace_,
                                                   const std::string& name,
                                                   const std::string& key) {
    // A failed GET is passed through map_change_error.
    auto secret = co_await client.get(secrets_of(client, namespace_).path(name));
    if (!secret.ok())
        co_return map_change_error(secret.error());
    auto data = secret->find("data");
    const json* entry = nullptr;
    // A missing or non-object "data" is treated like a missing key.
    if (data != secret->end() && data->is_object())
        if (auto it = data->find(key); it != data->end())
            entry = &*it;
    if (!entry)
        co_return AppError::make(ErrorCode::not_found, "This key is not in the Secret (any more).");
    if (!entry->is_string())
        co_return internal_error("the Secret's value is not a string");
    auto bytes = common::base64_decode(entry->get_ref<const std::string&>());
    if (!bytes)
        co_return from_base64_error(bytes.reason());
    // Valid UTF-8 bytes are returned as text; other bytes are encoded again and flagged binary.
    if (common::is_valid_utf8(*bytes))
        co_return RevealedValue{std::move(*bytes), false};
    co_return RevealedValue{common::base64_encode(*bytes), true};
}

awaitable<Status> patch_secret_key(const KubeClient& client, const std::string& namespace_,
                                   const std::string& name, const std::string& key,
                                   std::optional<std::string> value) {
    // Without a value the entry stays JSON null, which a merge patch treats as removal of the key.
    json entry = nullptr;
    if (value)
        entry = std::move(*value);
    // Only data.key is named, so under merge patch the Secret's other keys stay as they are.
    json patch = {{"data", {{key, std::move(entry)}}}};
    auto patched = co_await patch_object(secrets_of(client, namespace_), name, patch);
    if (!patched.ok())
        co_return std::move(patched).error();
    co_return ok_status();
}

} // namespace velor::kube
