// Password and recovery-code hashing: Argon2id PHC strings, verification of every Argon2
// PHC form, and the ten one-time recovery codes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velor::account {

struct Argon2Params {
    std::uint32_t memory_kib = 19456;
    std::uint32_t iterations = 2;
    std::uint32_t lanes = 1;
};

// The parameters of every new hash. Tests may pass lighter ones; verification always reads
// the parameters from the stored string.
inline constexpr Argon2Params standard_argon2{};

enum class Argon2Variant { d, i, id };

// Argon2 over raw inputs (the RFC 9106 form, with secret and associated data).
struct Argon2Input {
    Argon2Variant variant = Argon2Variant::id;
    std::uint32_t version = 0x13;
    Argon2Params params;
    std::span<const std::uint8_t> password;
    std::span<const std::uint8_t> salt;
    std::span<const std::uint8_t> secret;
    std::span<const std::uint8_t> associated_data;
    std::size_t output_length = 32;
};
// The tag, or the hasher's message on failure.
Result<std::vector<std::uint8_t>> argon2_raw(const Argon2Input& input);

// A parsed Argon2 PHC string.
struct PhcHash {
    Argon2Variant variant = Argon2Variant::id;
    std::uint32_t version = 0x13;
    Argon2Params params;
    std::vector<std::uint8_t> keyid;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> output;
};
// nullopt for anything that is not a complete Argon2 PHC string.
std::optional<PhcHash> parse_phc(std::string_view text);

inline constexpr std::string_view hash_failed_message = "The password could not be protected.";

// "$argon2id$v=19$m=..,t=..,p=..$<salt>$<output>" with a fresh 16-byte salt.
Result<std::string> hash_password(std::string_view text,
                                  const Argon2Params& params = standard_argon2);
// True only when `phc` is a valid Argon2 string whose output `text` reproduces; never fails.
bool verify_password(std::string_view text, std::string_view phc);

inline constexpr std::string_view recovery_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t recovery_code_count = 10;

// Ten codes "XXXX-XXXX" from one request to the random source.
Result<std::vector<std::string>> make_recovery_codes();
// ASCII letters (upper-cased) and digits only.
std::string normalize_recovery_code(std::string_view text);
// The hashes of the normalised codes, same order; the first failure drops them all.
Result<std::vector<std::string>> hash_recovery_codes(const std::vector<std::string>& codes,
                                                     const Argon2Params& params = standard_argon2);
struct RecoveryCodes {
    std::vector<std::string> codes;  // shown once
    std::vector<std::string> hashes; // stored
};
// A fresh set of ten codes with their hashes.
Result<RecoveryCodes> new_recovery_codes(const Argon2Params& params = standard_argon2);
// The index of the first stored hash that the normalised code verifies against.
std::optional<std::size_t> find_recovery_hash(std::string_view normalized,
                                              const std::vector<std::string>& hashes);

} // namespace velor::account
