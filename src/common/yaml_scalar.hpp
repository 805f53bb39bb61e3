// How plain YAML scalars are read, shared by the reader and the writer (which must quote every
// string that would otherwise read back as something else).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velor::common::yaml {

// The value of an untagged plain scalar, resolved as the Kubernetes and Helm readers resolve it
// (YAML 1.1 rules as the Go decoder they share applies them):
// - null: the empty text, "~", "null", "Null", "NULL";
// - booleans: "true", "True", "TRUE", "false", "False", "FALSE" and the YAML 1.1 forms that
//   decoder also accepts: "y", "Y", "yes", "Yes", "YES", "on", "On", "ON" (true) and "n", "N",
//   "no", "No", "NO", "off", "Off", "OFF" (false). Kubernetes manifests and Helm values really do
//   read `country: NO` as false, so the same text must mean the same here;
// - integers: decimal, "0x" hexadecimal, "0o" or leading-zero octal, "0b" binary, with an
//   optional sign and "_" separators; one beyond 64 bits (signed, or unsigned without a sign)
//   falls back to a float when it is written in decimal and to a string otherwise;
// - floats: decimal with fraction and/or exponent, ".5", "1.", ".inf", "-.inf", ".nan" (each in
//   its three letter cases); a float beyond the double range stays a string;
// - everything else, timestamps included, is the text itself.
// Non-negative integers become unsigned JSON numbers and negative ones signed numbers, as the
// JSON reader makes them.
nlohmann::json resolve_plain_scalar(std::string_view text);

// The JSON object key for a scalar mapping key's value: a string as it is; integers in decimal;
// floats in the short form the Go decoder gives map keys ("1.5", "1e+06", ".inf"); booleans as
// "true"/"false". Null, arrays and objects cannot be keys: nullopt.
std::optional<std::string> key_text(const nlohmann::json& key);

// Whether the string must be quoted to read back as a string: it resolves as another type, is
// the merge key "<<", or looks like a number, date or sexagesimal value to a YAML 1.1 or 1.2
// reader. Characters that the YAML syntax itself forbids in a plain scalar are the emitter's
// concern.
bool needs_quotes(std::string_view text);

} // namespace velor::common::yaml
