#include "redact.hpp"

namespace velor {

// Placeholder until the pattern set lands; returns the text unchanged.
std::string redact(std::string_view text) { return std::string(text); }

} // namespace velor
