// The repair pass at load: values outside their limits are brought back inside them or
// dropped, so that a hand-edited or older preferences.json still loads. Nothing is written back.
#pragma once

#include "preferences/record.hpp"

namespace velor::preferences {

void repair_preferences(Preferences& record);

} // namespace velor::preferences
