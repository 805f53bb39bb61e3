/*
 * Produces and checks six-digit time-based codes from a base32 secret, using HMAC-SHA1 through
 * OpenSSL. It also builds the otpauth URL, the QR image and the grouped manual key for enrolling
 * an authenticator. Authenticator::build validates the secret and account name once, and match and
 * code_at then use the decoded key. Raw secret bytes and MAC buffers are wiped with
 * OPENSSL_cleanse after use.
 */
#include "account/totp.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include <fmt/format.h>

#include "account/qr_svg.hpp"
#include "runtime/random.hpp"

namespace velor::account {

namespace {

constexpr std::string_view b32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int totp_digits = 6;
constexpr std::size_t min_secret_bytes = 16;

AppError damaged_secret() {
    return AppError::make(ErrorCode::internal, "The authenticator secret is damaged.");
}

AppError setup_refused(std::string reason) {
    return AppError::make(ErrorCode::internal, "The authenticator could not be set up.")
        .with_detail(std::move(reason));
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

} // namespace

// Emits 5 bits per character with no padding, and a leftover of fewer than 5 bits is shifted left
// into one last character. Example: 1 byte (8 bits) gives 2 characters, and 20 bytes (160 bits)
// give 32 with no leftover.
std::string base32_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t byte : bytes) {
        // acc keeps shifting, but only its low bits are read, since bits never exceeds 12.
        acc = (acc << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += b32_alphabet[(acc >> bits) & 0x1f];
        }
    }
    if (bits > 0)
        out += b32_alphabet[(acc << (5 - bits)) & 0x1f];
    return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
    // Up to six trailing '=' are dropped. Lowercase letters are not in the alphabet and make
    // decoding fail.
    for (int i = 0; i < 6 && !text.empty() && text.back() == '='; ++i)
        text.remove_suffix(1);
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        auto pos = b32_alphabet.find(c);
        if (pos == std::string_view::npos)
            return std::nullopt;
        acc = (acc << 5) | static_cast<std::uint32_t>(pos);
        bits += 5;
        // Each full byte is emitted as soon as 8 bits gather, and fewer than 8 left at the end are
        // discarded. So 26 characters (130 bits) give 16 bytes.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    return out;
}

std::uint32_t hotp(std::span<const std::uint8_t> key, std::uint64_t counter, int digits) {
    std::array<std::uint8_t, 8> message{};
    // The counter is written big-endian into 8 bytes.
    for (int i = 7; i >= 0; --i) {
        message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
        counter >>= 8;
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
         mac.data(), &mac_length);
    // The low nibble of the last MAC byte picks a 4-byte window, and the top bit is masked so the
    // value fits 31 bits.
    std::size_t offset = mac[mac_length - 1] & 0x0f;
    std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                           (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                           (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                           static_cast<std::uint32_t>(mac[offset + 3]);
    std::uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i)
        modulus *= 10;
    OPENSSL_cleanse(mac.data(), mac.size());
    // With 6 digits the modulus is 1000000, so a truncated value of 1234567890 gives code 567890.
    return binary % modulus;
}

Result<std::string> make_authenticator_secret() {
    // 160 random bits, above the 128-bit minimum that build enforces.
    std::array<std::uint8_t, 20> secret{};
    VELOR_CHECK(runtime::os_random().fill(secret));
    std::string text = base32_encode(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    return text;
}

Result<Authenticator> Authenticator::build(std::string_view secret, std::string_view account_name) {
    for (char c : secret) {
        // Bytes outside ASCII are refused before decoding.
        if (static_cast<unsigned char>(c) >= 0x80)
            return damaged_secret();
    }
    auto key = base32_decode(secret);
    if (!key)
        return damaged_secret();
    // A key under 16 bytes is refused. For example, 10 decoded bytes are reported as 80 bits.
    if (key->size() < min_secret_bytes)
        return setup_refused(
            fmt::format("the secret has {} bits; at least 128 are needed", key->size() * 8));
    // The URL separates issuer and account name with ':', so a name containing one is refused.
    if (account_name.find(':') != std::string_view::npos)
        return setup_refused("the account name contains ':'");
    Authenticator authenticator;
    authenticator.key_ = std::move(*key);
    authenticator.account_name_ = std::string(account_name);
    return authenticator;
}

std::string Authenticator::code_at(std::uint64_t step) const {
    // Zero-padded to six digits, so the value 42 becomes "000042".
    return fmt::format("{:06}", hotp(key_, step, totp_digits));
}

std::optional<std::uint64_t> Authenticator::match(std::string_view code,
                                                  std::uint64_t unix_now) const {
    // Anything other than exactly six ASCII digits is refused before any MAC is computed.
    if (code.size() != static_cast<std::size_t>(totp_digits))
        return std::nullopt;
    for (char c : code) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::uint64_t now_step = time_step(unix_now);
    // Tries the previous, current and next step; at step 0 only steps 0 and 1 are tried. The first
    // matching step is returned for the caller's last_step comparison.
    std::uint64_t first = now_step == 0 ? 0 : now_step - 1;
    for (std::uint64_t step = first; step <= now_step + 1; ++step) {
        // Both sides are six ASCII digits, so comparing texts compares the numbers.
        if (CRYPTO_memcmp(code_at(step).data(), code.data(), code.size()) == 0)
            return step;
    }
    return std::nullopt;
}

std::string Authenticator::otpauth_url() const {
    // Issuer and account name are percent-encoded, and the secret is re-encoded from the key
    // without padding.
    return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}", percent_encode(totp_issuer),
                       percent_encode(account_name_), base32_encode(key_),
                       percent_encode(totp_issuer));
}

Result<std::optional<std::uint64_t>> check_totp_code(std::string_view secret,
                                                     std::string_view account_name,
                                                     std::string_view code,
                                                     std::uint64_t unix_now) {
    VELOR_TRY(auto authenticator, Authenticator::build(secret, account_name));
    return authenticator.match(code, unix_now);
}

Result<AuthenticatorSetup> authenticator_setup(std::string_view secret,
                                               std::string_view account_name) {
    VELOR_TRY(auto authenticator, Authenticator::build(secret, account_name));
    VELOR_TRY(auto matrix, encode_qr(authenticator.otpauth_url()));
    // The manual key is grouped from the secret text as given, not from the decoded key.
    return AuthenticatorSetup{render_qr_svg(matrix), manual_key_of(secret)};
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Unreserved characters pass unchanged. Every other byte, including each byte of a
        // multi-byte UTF-8 character, becomes %XX in uppercase hex.
        if (is_unreserved(c))
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string manual_key_of(std::string_view secret) {
    std::string out;
    // Groups of four characters are separated by single spaces, and the last group may be shorter.
    // A 32-character secret becomes 8 groups.
    for (std::size_t i = 0; i < secret.size(); i += 4) {
        if (i > 0)
            out += ' ';
        out += secret.substr(i, 4);
    }
    return out;
}

} // namespace velor::account
