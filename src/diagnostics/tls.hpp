// What the diagnostics keep of a TLS Secret: its identity and the subject and end of validity of
// the first certificate under "tls.crt"; no key or certificate material is kept.
#pragma once

#include <optional>
#include <string_view>

#include "common/compact_json.hpp"

#include "diagnostics/snapshot.hpp"

namespace velor::diagnostics {

// None when there is no readable certificate, or no namespace, name or uid. Never fails.
std::optional<TlsSummary> summarize_tls_secret(common::JsonView secret);

// The first PEM block's DER bytes, or none (lines before the first BEGIN line are skipped).
std::optional<std::string> first_pem_block(std::string_view text);

} // namespace velor::diagnostics
