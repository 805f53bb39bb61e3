// Hexadecimal text of bytes: lower case when writing, either case when reading. Reading fails
// with "Odd number of digits" or "Invalid character 'g' at position 4".
#pragma once

#include <string>
#include <string_view>

#include "common/outcome.hpp"

namespace velor::common {

std::string hex_encode(std::string_view bytes);
Outcome<std::string> hex_decode(std::string_view text);

} // namespace velor::common
