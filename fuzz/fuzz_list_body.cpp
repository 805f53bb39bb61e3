// The list body scanner and the watch line splitter: a body fed in chunks gives the same items
// and result wherever it is cut; every item handed over is a complete value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kube/list_body.hpp"

namespace {

struct Scan {
    std::vector<std::string> items;
    std::optional<std::string> failure;
    bool complete = false;
};

Scan scan(std::string_view body, std::size_t cut) {
    Scan out;
    velor::kube::ListBodyScanner scanner([&](std::string_view item) {
        out.items.emplace_back(item);
        return velor::kube::ItemAnswer::next;
    });
    for (std::size_t at = 0; at < body.size() && !out.failure; at += cut)
        out.failure = scanner.feed(body.substr(at, cut));
    out.complete = scanner.complete();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks where the body is cut into chunks.
    const std::size_t cut = 1 + data[0] % 64;
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    auto whole = scan(body, body.size() + 1);
    auto chunked = scan(body, cut);
    if (whole.failure.has_value() != chunked.failure.has_value() ||
        (!whole.failure && (whole.items != chunked.items || whole.complete != chunked.complete)))
        __builtin_trap();
    velor::kube::ListBodyScanner trees([](nlohmann::json) { return true; });
    (void)trees.feed(body);
    velor::kube::ListBodyScanner compact(
        velor::kube::compact_item_sink([](velor::common::CompactJson) { return true; }));
    (void)compact.feed(body);
    if (auto event = velor::kube::split_watch_event(body)) {
        if (event->object.empty() || event->object.front() != '{')
            __builtin_trap();
    }
    return 0;
}
