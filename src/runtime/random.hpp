// The injectable random source. Identifiers, tokens and UUIDs come from the operating
// system's source (getrandom); tests pass a SeededRandom to get the same draws every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"

namespace velor::runtime {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills `out` entirely or fails.
    virtual Status fill(std::span<std::uint8_t> out) = 0;

    Result<std::uint32_t> next_u32();
    Result<std::uint64_t> next_u64();
    Result<std::vector<std::uint8_t>> bytes(std::size_t count);
    // Uniform in [0, bound); bound must be positive.
    Result<std::uint64_t> below(std::uint64_t bound);
    // A version 4 UUID in its lower-case text form (8-4-4-4-12 hex digits).
    Result<std::string> uuid_v4();
};

// The kernel's source (getrandom(2)); safe from any thread.
class OsRandom final : public RandomSource {
public:
    Status fill(std::span<std::uint8_t> out) override;
};

// A deterministic generator (xoshiro256**) for tests; safe from any thread.
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed);
    Status fill(std::span<std::uint8_t> out) override;

private:
    std::uint64_t next_locked();

    std::mutex mutex_;
    std::uint64_t s_[4];
};

// The process-wide OS source.
RandomSource& os_random();

// The text form of 16 bytes as a version 4 UUID (version and variant bits are set here).
std::string format_uuid_v4(std::span<const std::uint8_t, 16> bytes);

} // namespace velor::runtime
