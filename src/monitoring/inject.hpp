// Narrowing a PromQL expression to one cluster's series in a central store: every metric
// selector also requires the cluster label. One left-to-right scan that recognises strings,
// brackets, numbers, identifiers, keywords and function names by their first characters and
// copies everything it does not change byte for byte.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "monitoring/prometheus.hpp"

namespace velor::monitoring {

// Unchanged unless the target is the central store and a label is set.
std::string inject_cluster_label(bool central, const std::optional<ClusterLabel>& label,
                                 std::string_view expr);

// The index just after the first "}" at or after `start` outside quotes, else the length.
std::size_t find_closing_brace(std::u32string_view chars, std::size_t start);

} // namespace velor::monitoring
