// The kubeconfig model and the server address reader: any file text is read or refused; an
// address that reads is written the same way after a second reading.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kubeconfig/model.hpp"
#include "kubeconfig/server_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)velor::kubeconfig::read_kubeconfig(text);
    if (auto url = velor::kubeconfig::parse_url(text)) {
        auto written = velor::kubeconfig::serialize_url(*url, true);
        auto again = velor::kubeconfig::parse_url(written);
        if (!again || velor::kubeconfig::serialize_url(*again, true) != written)
            __builtin_trap(); // reading an address is idempotent
    }
    return 0;
}
