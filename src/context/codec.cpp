/*
 * Wraps the Brotli library for the asset tables and builds CSP hash sources. Compression writes
 * into a buffer of the library's worst-case size in one call and then shrinks it. Decompression
 * streams into a growing buffer until the decoder reports the end of the stream. Failures are
 * returned as internal errors.
 */
#include "context/codec.hpp"

#include "common/base64.hpp"
#include "common/sha256.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <memory>

namespace velor::context {

Result<std::string> brotli_compress(std::string_view data) {
    // The library's bound reports 0 when no bound fits in size_t, which is why an empty buffer
    // counts as a failure.
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    if (out.empty() ||
        !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data())))
        return internal_error("Brotli compression failed");
    out.resize(size);
    return out;
}

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
    // The unique_ptr releases the decoder state through the library's destroy function on every
    // return path.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state)
        return internal_error("Brotli decoder could not be created");
    // The buffer starts at the compressed size, at least 64 bytes, and doubles on each
    // NEEDS_MORE_OUTPUT. Example: a 100-byte stream that inflates to 300 bytes grows the buffer
    // from 100 to 200 to 400, and it is trimmed to 300.
    std::string out(std::max<std::size_t>(compressed.size(), 64), '\0');
    std::size_t in_left = compressed.size();
    const std::uint8_t* in = compressed.data();
    std::size_t written = 0;
    for (;;) {
        std::size_t out_left = out.size() - written;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
        auto rc = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out,
                                                nullptr);
        // The decoder lowers out_left by what it produced; the resize below keeps the bytes
        // already written.
        written = out.size() - out_left;
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
            // The span must hold exactly one stream, so bytes after its end are an error.
            if (in_left != 0)
                return internal_error("Brotli stream has trailing bytes");
            out.resize(written);
            return out;
        }
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            out.resize(out.size() * 2);
            continue;
        }
        // All the input was given at once, so a decoder that still wants more means the stream was
        // cut short.
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return internal_error("Brotli stream is truncated");
        return internal_error(std::string("Brotli stream is damaged: ") +
                              BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
}

// Base64 of the raw 32-byte digest, not of its hex text.
std::string csp_sha256_source(std::string_view data) {
    const auto digest = common::sha256(data);
    return "'sha256-" +
           common::base64_encode({reinterpret_cast<const char*>(digest.data()), digest.size()}) +
           "'";
}

} // namespace velor::context
