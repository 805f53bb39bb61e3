// One key of one Secret at a time: reading its value (the only way a Secret value reaches the
// front end) and setting or removing it. No value is ever logged or hashed: the change a key
// operation records names only the key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "error.hpp"
#include "kube/client.hpp"

namespace velor::kube {

// 1 to 253 characters, each an ASCII letter, a digit, "-", "." or "_".
Status check_secret_key(std::string_view key);

struct SecretKeyChange {
    enum class Type { set, remove } type = Type::remove;
    std::string value;   // set: the text itself, or Base64 when `binary`
    bool binary = false; // set
};

common::Outcome<SecretKeyChange> read_secret_key_change(const nlohmann::json& value);

struct RevealedValue {
    std::string value; // the text, or Base64 of bytes that are not UTF-8
    bool binary = false;
};

// {"value","binary"} in that order.
std::string write_revealed_value(const RevealedValue& revealed);

// The Base64 text to store for a set, or the refusal (invalid Base64, larger than 1 MiB).
Result<std::string> secret_value_for(const SecretKeyChange& change);

// The change an audit entry records for a key operation: {"key": key}.
nlohmann::json secret_key_change_record(std::string_view key);

// GET of the Secret, then the key's bytes as text or Base64; not_found when the key is missing.
boost::asio::awaitable<Result<RevealedValue>> reveal_secret_key(const KubeClient& client,
                                                                const std::string& namespace_,
                                                                const std::string& name,
                                                                const std::string& key);

// One JSON merge patch {"data": {key: value}} (null removes the key).
boost::asio::awaitable<Status> patch_secret_key(const KubeClient& client,
                                                const std::string& namespace_,
                                                const std::string& name, const std::string& key,
                                                std::optional<std::string> value);

} // namespace velor::kube
