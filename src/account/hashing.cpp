/*
 * Turns passwords and recovery codes into Argon2 PHC strings and checks text against such strings
 * through libargon2. hash_password draws a 16-byte salt, runs argon2_raw and writes the argon2id
 * form. verify_password takes the reverse path: parse_phc splits a stored string into variant,
 * version, parameters, salt and tag, argon2_raw recomputes the tag from those same values, and
 * CRYPTO_memcmp compares the two. Recovery codes come from one random fill and are normalised
 * before hashing. A code is looked up by verifying its normalised text against each stored hash in
 * turn.
 */
#include "account/hashing.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "runtime/random.hpp"

namespace velor::account {

namespace {

// Unpadded standard Base64, the form the PHC string uses for salt and tag.
std::string b64_encode(std::span<const std::uint8_t> bytes) {
    return common::base64_encode({reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                                 common::Base64Alphabet::standard, common::Base64Padding::unpadded);
}

// The PHC form of Base64: standard alphabet, no padding, no stray bits.
std::optional<std::vector<std::uint8_t>> b64_decode(std::string_view text) {
    auto decoded = common::base64_decode(text, common::Base64Alphabet::standard,
                                         common::Base64Padding::unpadded);
    if (!decoded)
        return std::nullopt;
    return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

// Any value other than d or i maps to Argon2id, which is also the default variant of Argon2Input.
argon2_type to_argon2(Argon2Variant variant) {
    switch (variant) {
    case Argon2Variant::d:
        return Argon2_d;
    case Argon2Variant::i:
        return Argon2_i;
    default:
        return Argon2_id;
    }
}

// A decimal without sign or leading zeros that fits 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // Leading zeros are refused, so each number has only one spelling. from_chars accepts no sign
    // for an unsigned type. A value above 4294967295 gives result_out_of_range, and text left
    // over, as in "12a", fails the end check.
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The number of "name=<decimal>"; nullopt for another name or a bad number.
std::optional<std::uint32_t> numeric_param(std::string_view field, std::string_view name);

// Splits "name=value"; nullopt unless the name is `name`.
std::optional<std::string_view> param_value(std::string_view field, std::string_view name) {
    // The field must be longer than the name, so at least the '=' follows. "m" alone or "mx=1"
    // gives nullopt, while "m=" yields an empty value that parse_u32 then rejects.
    if (field.size() <= name.size() || field.substr(0, name.size()) != name ||
        field[name.size()] != '=')
        return std::nullopt;
    return field.substr(name.size() + 1);
}

std::optional<std::uint32_t> numeric_param(std::string_view field, std::string_view name) {
    auto value = param_value(field, name);
    return value ? parse_u32(*value) : std::nullopt;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        // Every separator yields a part, so "a,,b" gives three parts and an empty text gives one
        // empty part. At the last part pos is npos, and substr clamps to the end.
        auto pos = text.find(sep, start);
        parts.push_back(text.substr(start, pos - start));
        if (pos == std::string_view::npos)
            return parts;
        start = pos + 1;
    }
}

// "m=..,t=..,p=..[,keyid=..][,data=..]" into `hash`.
bool parse_params(std::string_view text, PhcHash& hash) {
    // Three to five fields in fixed order: m, t and p first, then an optional keyid, then an
    // optional data. A keyid after data, or any unknown field, fails the parse.
    auto fields = split(text, ',');
    if (fields.size() < 3 || fields.size() > 5)
        return false;
    auto m = numeric_param(fields[0], "m");
    auto t = numeric_param(fields[1], "t");
    auto p = numeric_param(fields[2], "p");
    if (!m || !t || !p)
        return false;
    hash.params = {*m, *t, *p};
    std::size_t next = 3;
    if (next < fields.size()) {
        // The keyid is decoded as a check and kept in the hash. verify_password does not pass it
        // to argon2_raw.
        if (auto keyid = param_value(fields[next], "keyid")) {
            auto bytes = b64_decode(*keyid);
            if (!bytes)
                return false;
            hash.keyid = std::move(*bytes);
            ++next;
        }
    }
    if (next < fields.size()) {
        // A fourth or fifth field that is neither keyid nor data makes param_value return nullopt,
        // so the parse fails here.
        auto data = param_value(fields[next], "data");
        auto bytes = data ? b64_decode(*data) : std::nullopt;
        if (!bytes)
            return false;
        hash.data = std::move(*bytes);
        ++next;
    }
    return next == fields.size();
}

std::optional<Argon2Variant> variant_of(std::string_view id) {
    if (id == "argon2id")
        return Argon2Variant::id;
    if (id == "argon2i")
        return Argon2Variant::i;
    if (id == "argon2d")
        return Argon2Variant::d;
    return std::nullopt;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

AppError hash_error(std::string detail) {
    return AppError::make(ErrorCode::internal, hash_failed_message).with_detail(std::move(detail));
}

} // namespace

Result<std::vector<std::uint8_t>> argon2_raw(const Argon2Input& input) {
    std::vector<std::uint8_t> output(input.output_length);
    // argon2_ctx takes mutable pointers; it only reads the inputs (no clearing flags are set).
    argon2_context ctx{};
    ctx.out = output.data();
    ctx.outlen = static_cast<std::uint32_t>(output.size());
    ctx.pwd = const_cast<std::uint8_t*>(input.password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(input.password.size());
    ctx.salt = const_cast<std::uint8_t*>(input.salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(input.salt.size());
    ctx.secret = const_cast<std::uint8_t*>(input.secret.data());
    ctx.secretlen = static_cast<std::uint32_t>(input.secret.size());
    ctx.ad = const_cast<std::uint8_t*>(input.associated_data.data());
    ctx.adlen = static_cast<std::uint32_t>(input.associated_data.size());
    ctx.t_cost = input.params.iterations;
    ctx.m_cost = input.params.memory_kib;
    ctx.lanes = input.params.lanes;
    ctx.threads = 1; // the blocking pool already runs hashes side by side
    ctx.version = input.version;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2_ctx(&ctx, to_argon2(input.variant));
    if (rc != ARGON2_OK)
        return hash_error(fmt::format("argon2: {}", argon2_error_message(rc)));
    return output;
}

std::optional<PhcHash> parse_phc(std::string_view text) {
    // A leading '$' makes the first part empty. "$argon2id$v=19$m=19456,t=2,p=1$salt$tag" splits
    // into six parts, and the form without a version into five.
    auto parts = split(text, '$');
    // "", id, [v=..], params, salt, output
    if (parts.size() != 5 && parts.size() != 6)
        return std::nullopt;
    if (!parts[0].empty())
        return std::nullopt;
    PhcHash hash;
    auto variant = variant_of(parts[1]);
    if (!variant)
        return std::nullopt;
    hash.variant = *variant;
    std::size_t next = 2;
    // Only 0x10 and 0x13, Argon2's two versions, are accepted. Without a v field the PhcHash
    // default of 0x13 stays.
    if (parts.size() == 6) {
        auto version = numeric_param(parts[next], "v");
        if (!version || (*version != 0x10 && *version != 0x13))
            return std::nullopt;
        hash.version = *version;
        ++next;
    }
    if (!parse_params(parts[next], hash))
        return std::nullopt;
    auto salt = b64_decode(parts[next + 1]);
    auto output = b64_decode(parts[next + 2]);
    // An empty salt or tag is refused, so verify_password never asks argon2_raw for a zero-length
    // output.
    if (!salt || !output || salt->empty() || output->empty())
        return std::nullopt;
    hash.salt = std::move(*salt);
    hash.output = std::move(*output);
    return hash;
}

Result<std::string> hash_password(std::string_view text, const Argon2Params& params) {
    // The salt is drawn fresh for each call, so hashing the same text twice gives different
    // strings. A failure of the random source becomes hash_failed_message with its detail.
    std::array<std::uint8_t, 16> salt{};
    if (auto random = runtime::os_random().fill(salt); !random.ok())
        return hash_error(random.error().detail().value_or("random source failed"));
    Argon2Input input;
    input.params = params;
    input.password = bytes_of(text);
    input.salt = salt;
    // The input keeps its defaults: argon2id, version 0x13 (19 in decimal, the v=19 written below)
    // and a 32-byte tag. The string therefore describes exactly what was computed.
    VELOR_TRY(auto output, argon2_raw(input));
    return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", params.memory_kib, params.iterations,
                       params.lanes, b64_encode(salt), b64_encode(output));
}

// Every value comes from the stored string, including the tag length. Strings made with other
// parameters, variants or tag sizes therefore still verify.
bool verify_password(std::string_view text, std::string_view phc) {
    auto hash = parse_phc(phc);
    if (!hash)
        return false;
    Argon2Input input;
    input.variant = hash->variant;
    input.version = hash->version;
    input.params = hash->params;
    input.password = bytes_of(text);
    input.salt = hash->salt;
    input.associated_data = hash->data;
    input.output_length = hash->output.size();
    // A hashing failure, such as parameters libargon2 refuses, counts as a mismatch rather than an
    // error.
    auto computed = argon2_raw(input);
    if (!computed.ok())
        return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ. computed holds output_length
    // bytes, which equals the stored tag's size.
    return CRYPTO_memcmp(computed->data(), hash->output.data(), hash->output.size()) == 0;
}

Result<std::vector<std::string>> make_recovery_codes() {
    // Each code takes eight random bytes, all fetched in one fill: ten codes take 80 bytes, and
    // byte i*8+j feeds character j of code i.
    std::array<std::uint8_t, recovery_code_count * 8> random{};
    VELOR_CHECK(runtime::os_random().fill(random));
    std::vector<std::string> codes;
    for (std::size_t i = 0; i < recovery_code_count; ++i) {
        std::string code;
        for (std::size_t j = 0; j < 8; ++j) {
            if (j == 4)
                code += '-';
            // 256 is a multiple of 32, so byte % 32 picks each alphabet character equally often.
            // The dash after four characters gives nine-character codes such as "ABCD-EFGH".
            code += recovery_alphabet[random[i * 8 + j] % 32];
        }
        codes.push_back(std::move(code));
    }
    // The raw bytes would reveal the codes, so they are wiped once the codes are built.
    OPENSSL_cleanse(random.data(), random.size());
    return codes;
}

// Dashes, spaces and any non-ASCII byte are dropped, and lower case is raised. "abcd efgh" and
// "ABCD-EFGH" both become "ABCDEFGH", the form that hash_recovery_codes hashes.
std::string normalize_recovery_code(std::string_view text) {
    std::string out;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))
            out += c;
        else if (c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

Result<std::vector<std::string>> hash_recovery_codes(const std::vector<std::string>& codes,
                                                     const Argon2Params& params) {
    std::vector<std::string> hashes;
    for (const auto& code : codes) {
        // VELOR_TRY returns at the first failure, so a partial list of hashes is never returned.
        VELOR_TRY(auto hash, hash_password(normalize_recovery_code(code), params));
        hashes.push_back(std::move(hash));
    }
    return hashes;
}

Result<RecoveryCodes> new_recovery_codes(const Argon2Params& params) {
    VELOR_TRY(auto codes, make_recovery_codes());
    VELOR_TRY(auto hashes, hash_recovery_codes(codes, params));
    return RecoveryCodes{std::move(codes), std::move(hashes)};
}

std::optional<std::size_t> find_recovery_hash(std::string_view normalized,
                                              const std::vector<std::string>& hashes) {
    // Each stored hash costs a full Argon2 run, so a miss against ten hashes means ten runs. The
    // result is an index into hashes.
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        if (verify_password(normalized, hashes[i]))
            return i;
    }
    return std::nullopt;
}

} // namespace velor::account
