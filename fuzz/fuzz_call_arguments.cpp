// The reader of command arguments: any text is read or refused, never crashes; what it reads
// is within the nesting bound and can be written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/args.hpp"

namespace {

std::size_t depth_of(const nlohmann::json& value) {
    std::size_t deepest = 0;
    if (value.is_structured())
        for (const auto& element : value)
            deepest = std::max(deepest, depth_of(element));
    return value.is_structured() ? deepest + 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = velor::commands::read_call_arguments(text);
    if (!read.ok())
        return 0;
    if (depth_of(read->args) > velor::common::json_max_depth)
        __builtin_trap();
    for (const auto& repeat : read->repeated)
        if (repeat.reason.empty() || repeat.depth == 0)
            __builtin_trap();
    (void)read->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
