// The standard reason phrases of HTTP status codes (the IANA status code registry), for texts
// that name a server's answer, e.g. "404 Not Found".
#pragma once

#include <optional>
#include <string_view>

namespace velor::common {

// The phrase of a registered status code; none for any other code.
std::optional<std::string_view> standard_reason_phrase(int code);

} // namespace velor::common
