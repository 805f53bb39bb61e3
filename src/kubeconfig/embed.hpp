// Embedding the files a kubeconfig context refers to (CA certificate, client certificate and
// key, token file), so that the stored copy needs nothing outside the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/outcome.hpp"

namespace velor::kubeconfig {

// The bytes of a referenced file, or the context's reason why it cannot be used: pasted text
// may not refer to files; a relative reference is joined to the source folder; the file must be
// a regular file of at most 2 MiB.
common::Outcome<std::string>
resolve_referenced_file(std::string_view reference,
                        const std::optional<std::filesystem::path>& source_folder);

// Replaces certificate-authority, client-certificate, client-key and tokenFile (in that order)
// by their data members; the reason of the first reference that cannot be embedded. Buffers
// that held key or token bytes are wiped. A sign-in program named by a relative path gets the
// full path within the source folder.
std::optional<std::string>
embed_referenced_files(nlohmann::json& cluster, nlohmann::json& user,
                       const std::optional<std::filesystem::path>& source_folder);

} // namespace velor::kubeconfig
