// Masks credentials in text before it is logged, put into an error's detail, or sent on.
#pragma once

#include <string>
#include <string_view>

namespace velor {

// Returns `text` with private keys, authorization values, bearer tokens, JSON web tokens,
// kubeconfig client key/certificate data, secret environment entries, secret key/value pairs
// and URL user information masked. The result is valid UTF-8: invalid sequences become U+FFFD
// first, so no byte escapes the patterns. A valid text with nothing to mask comes back equal.
// Safe to call from any thread.
std::string redact(std::string_view text);

// `bytes` as valid UTF-8: each maximal invalid sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

} // namespace velor
