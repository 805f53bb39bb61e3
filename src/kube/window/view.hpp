// The view engine of resource windows: from the rows and the view settings to the visible
// order, the chip counts, the attention count and whether the filter could be applied. A pure
// computation; it keeps nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/compact_json.hpp"
#include "kube/window/records.hpp"

namespace velor::kube::window {

struct ViewOrder {
    std::vector<std::size_t> order;    // positions into the rows, in view order
    std::vector<std::uint32_t> counts; // all rows, then one count per chip of the kind
    std::uint32_t attention = 0;       // rows pinned first; 0 when no pin step ran
    bool invalid = false;              // the regular expression does not compile
};

// `rows` and `objects` are at matching positions. Only the order-shaping settings of `view`
// are read (not offset, limit or keep).
ViewOrder apply_window_view(const WindowKind& kind, std::span<const WindowRow* const> rows,
                            std::span<const common::JsonView> objects,
                            const ContextLookups& context, const WindowView& view);

// The tie order: namespace, name, uid.
std::strong_ordering compare_rows(const WindowRow& a, const WindowRow& b);

// The sort value of a row in a column: the engine's own columns first, then the kind's.
SortValue sort_value(const WindowKind& kind, std::string_view column, const WindowRow& row,
                     const ContextLookups& context);

} // namespace velor::kube::window
