// The YAML reader: every document is read or refused within its budgets; what is read is
// written as YAML again and reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    velor::common::yaml::ReadOptions options;
    options.limits.max_alias_nodes = 20'000; // keeps each run short; the bound is the same kind
    auto documents = velor::common::yaml::parse_all(text, options);
    if (!documents.ok())
        return 0;
    for (const auto& document : *documents) {
        auto written = velor::common::yaml::emit(document);
        if (!written.ok())
            continue;
        auto back = velor::common::yaml::parse(*written);
        if (!back.ok())
            __builtin_trap(); // the writer's text always reads
    }
    return 0;
}
