/*
 * Turns bytes from a source's fill into integers, bounded draws and UUID text. OsRandom fills from
 * the kernel through getrandom, while SeededRandom runs a four-word state, seeded through
 * splitmix64 and advanced under a mutex. The helpers on RandomSource call only the virtual fill,
 * so a source only has to supply bytes. os_random returns one OsRandom shared by the whole
 * process.
 */
#include "runtime/random.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/random.h>

#include <fmt/format.h>

namespace velor::runtime {

Result<std::uint32_t> RandomSource::next_u32() {
    std::array<std::uint8_t, 4> raw{};
    VELOR_CHECK(fill(raw));
    std::uint32_t value;
    std::memcpy(&value, raw.data(), raw.size());
    return value;
}

Result<std::uint64_t> RandomSource::next_u64() {
    std::array<std::uint8_t, 8> raw{};
    VELOR_CHECK(fill(raw));
    std::uint64_t value;
    std::memcpy(&value, raw.data(), raw.size());
    return value;
}

Result<std::vector<std::uint8_t>> RandomSource::bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    VELOR_CHECK(fill(out));
    return out;
}

Result<std::uint64_t> RandomSource::below(std::uint64_t bound) {
    if (bound == 0)
        return internal_error("random bound must be positive");
    // Rejects the top partial range so every result is equally likely.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    // For bound 10, UINT64_MAX % 10 is 5, so limit is a multiple of 10 and every residue has the
    // same number of accepted draws; any draw at or above limit is drawn again.
    for (;;) {
        VELOR_TRY(std::uint64_t draw, next_u64());
        if (draw < limit)
            return draw % bound;
    }
}

Result<std::string> RandomSource::uuid_v4() {
    std::array<std::uint8_t, 16> raw{};
    VELOR_CHECK(fill(raw));
    return format_uuid_v4(raw);
}

std::string format_uuid_v4(std::span<const std::uint8_t, 16> bytes) {
    std::array<std::uint8_t, 16> b{};
    // Copied because the span is const and two bytes are rewritten; for example, byte 6 of 0xff
    // becomes 0x4f and byte 8 of 0xff becomes 0xbf.
    std::copy(bytes.begin(), bytes.end(), b.begin());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                       "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                       b[12], b[13], b[14], b[15]);
}

Status OsRandom::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked, so the call repeats from the offset already
        // reached; an empty span returns ok without any call.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return from_io_error_internal(std::error_code(errno, std::system_category()));
        }
        done += static_cast<std::size_t>(n);
    }
    return ok_status();
}

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

} // namespace

SeededRandom::SeededRandom(std::uint64_t seed) {
    // seed is a local copy, and splitmix64 advances it once per word.
    for (auto& word : s_)
        word = splitmix64(seed);
}

std::uint64_t SeededRandom::next_locked() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

Status SeededRandom::fill(std::span<std::uint8_t> out) {
    std::lock_guard lock(mutex_);
    // For 13 bytes, the second word gives only 5 bytes and its other 3 are dropped, so a later
    // call always starts on a fresh word.
    for (std::size_t i = 0; i < out.size(); i += 8) {
        std::uint64_t word = next_locked();
        std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, out.size() - i));
    }
    return ok_status();
}

RandomSource& os_random() {
    static OsRandom source;
    return source;
}

} // namespace velor::runtime
