// The strict JSON reader and the peer reader: the same text is read alike by both, except that
// only the strict one refuses a repeated key; the bound holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = velor::common::read_json(text);
    auto peer = velor::common::read_peer_json(text);
    if (strict.ok() && (!peer.ok() || *strict != *peer))
        __builtin_trap(); // what the strict reader takes, the peer reader takes the same way
    if (strict.ok()) {
        auto written = strict->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        (void)velor::common::read_json(written);
    }
    return 0;
}
