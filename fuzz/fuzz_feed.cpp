// The feed reader: any body (RSS, Atom, JSON Feed or none) is read or refused, and its items
// are made by the item rules, without a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "news/feed.hpp"
#include "runtime/clock.hpp"

namespace velor::account {

// A fixed instant instead of the account store's clock, which this target does not link: the
// items' ages then come out the same on every run.
std::uint64_t unix_now_secs(const runtime::Clock&) {
    return 1'765'000'000;
}

} // namespace velor::account

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)velor::news::parse_feed_items("fuzz", body);
    (void)velor::news::parse_feed_date(body);
    return 0;
}
