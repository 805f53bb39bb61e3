// Byte codecs of the embedded assets: Brotli (RFC 7932) for storage, and the SHA-256 source
// text that a content security policy uses to allow one script.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velor::context {

// Compresses with the highest quality (assets are compressed once, at build time).
Result<std::string> brotli_compress(std::string_view data);

// Decompresses a whole Brotli stream into a new buffer that starts at the compressed size
// and grows as needed. A truncated or damaged stream is an error.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

// "'sha256-" + Base64(SHA-256(data)) + "'": the policy source that allows exactly `data`.
std::string csp_sha256_source(std::string_view data);

} // namespace velor::context
