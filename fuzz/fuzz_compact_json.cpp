// The compact JSON parser: a text it accepts has the tree's own compact form, and that form
// reads back to the same document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/compact_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    velor::common::CompactParseOptions options;
    options.drop_members = {{"metadata", "managedFields"}};
    options.root_defaults = {{"kind", "Pod"}};
    auto plain = velor::common::CompactJson::parse(text);
    auto trimmed = velor::common::CompactJson::parse(text, options);
    (void)trimmed;
    if (!plain.ok())
        return 0;
    auto again = velor::common::CompactJson::from_compact_text(std::string(plain->text()));
    if (!again || again->text() != plain->text())
        __builtin_trap();
    (void)plain->root().find_path({"metadata", "resourceVersion"}).string_or();
    return 0;
}
