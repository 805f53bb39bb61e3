// Authenticator codes (TOTP, RFC 6238 with HMAC-SHA-1, 6 digits, 30-second steps, one step
// of tolerance each way), strict Base32 secrets and the enrolment material.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace velor::account {

inline constexpr std::string_view totp_issuer = "Velor";
inline constexpr std::uint64_t totp_period = 30;

struct AuthenticatorSetup {
    std::string qr_svg;
    std::string manual_key;
};

std::string base32_encode(std::span<const std::uint8_t> bytes);
// RFC 4648 alphabet, capitals only; up to six trailing '=' are ignored.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

// RFC 4226: dynamic truncation of HMAC-SHA-1 over the big-endian counter.
std::uint32_t hotp(std::span<const std::uint8_t> key, std::uint64_t counter, int digits);

inline std::uint64_t time_step(std::uint64_t unix_secs) {
    return unix_secs / totp_period;
}

// A new 20-byte secret from the OS random source, as 32 Base32 characters.
Result<std::string> make_authenticator_secret();

// An authenticator built from a stored secret text and the account name.
class Authenticator {
public:
    // "The authenticator secret is damaged." for text that is not ASCII Base32; "The
    // authenticator could not be set up." for a short secret or a ':' in the label.
    static Result<Authenticator> build(std::string_view secret, std::string_view account_name);

    // The six digits for a time step.
    std::string code_at(std::uint64_t step) const;
    // The first step from T-1 to T+1 whose code equals `code` (already trimmed).
    std::optional<std::uint64_t> match(std::string_view code, std::uint64_t unix_now) const;
    // otpauth://totp/<issuer>:<account>?secret=..&issuer=..
    std::string otpauth_url() const;

private:
    Authenticator() = default;
    std::vector<std::uint8_t> key_;
    std::string account_name_;
};

// The matching step, none, or the error of a secret that cannot be used.
Result<std::optional<std::uint64_t>> check_totp_code(std::string_view secret,
                                                     std::string_view account_name,
                                                     std::string_view code, std::uint64_t unix_now);
Result<AuthenticatorSetup> authenticator_setup(std::string_view secret,
                                               std::string_view account_name);

// Every byte except ASCII letters, digits and "-._~" as %XX (capital hex).
std::string percent_encode(std::string_view text);
// The secret in groups of four separated by single spaces.
std::string manual_key_of(std::string_view secret);

} // namespace velor::account
