// application/x-www-form-urlencoded text, as query strings and form bodies carry it.
#pragma once

#include <string>
#include <string_view>

namespace velor::common {

// Letters, digits and *-._ stay as they are, a space becomes "+", every other byte %XX.
std::string form_encode(std::string_view text);

} // namespace velor::common
