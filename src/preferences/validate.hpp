// The checks before a save: a record that breaks a rule is refused whole, with the first
// failing rule's message (code invalid_input). Nothing is repaired here.
#pragma once

#include "error.hpp"
#include "preferences/record.hpp"

namespace velor::preferences {

// Every rule that needs only the record itself, in a fixed order.
Status validate_preferences(const Preferences& record);

// An environment that exists in `current` (ASCII case ignored) keeps its protection.
Status check_protections_kept(const Preferences& current, const Preferences& next);

} // namespace velor::preferences
