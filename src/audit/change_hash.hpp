// The fingerprint of a change: the SHA-256 of the change value's compact JSON text with object
// keys sorted at every level, so that equal changes give equal hashes however they were built.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velor::audit {

// 64 lower-case hexadecimal digits. Secret bodies found anywhere in the value (objects of kind
// "Secret" with "data" or "stringData") are hashed with each value replaced by its key name:
// the audit log leaves the machine through the sink, and a hash of a short secret value would
// let anyone who reads it confirm a guess.
std::string change_hash(const nlohmann::json& change);

// The copy that change_hash hashes: Secret values replaced by their key names.
nlohmann::json mask_secret_values(const nlohmann::json& change);

} // namespace velor::audit
