// The embedded front end: the compressed file table built into the program, and the rules by
// which the shell's page scheme turns a requested path into a file to serve.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/policy.hpp"
#include "error.hpp"

namespace velor::context {

struct AssetEntry {
    std::string_view key;                 // "/index.html", "/assets/main-AbCd1234.js", ...
    std::span<const std::uint8_t> brotli; // the file, Brotli-compressed
};

enum class HashKind : std::uint8_t { script, style };

struct CspHash {
    HashKind kind;
    std::string_view source; // "'sha256-...'"
};

struct PageHashes {
    std::string_view page; // the page's key
    std::span<const CspHash> hashes;
};

// A read-only view of the build's asset tables; the build lays `entries` out sorted by key.
class AssetSet {
public:
    AssetSet() = default;
    AssetSet(std::span<const AssetEntry> entries, std::span<const CspHash> global_hashes,
             std::span<const PageHashes> pages)
        : entries_(entries), global_hashes_(global_hashes), pages_(pages) {}

    // The entry whose key equals `key` byte for byte, or null. Allocates nothing.
    const AssetEntry* find(std::string_view key) const;
    // The decompressed bytes of an entry, in a new buffer; not_found when no key matches.
    Result<std::string> fetch(std::string_view key) const;
    std::span<const AssetEntry> entries() const { return entries_; }
    // The hashes of one page (none for a page not in the table) and those of every page.
    std::vector<CspHash> page_hashes(std::string_view key) const;

private:
    std::span<const AssetEntry> entries_;
    std::span<const CspHash> global_hashes_;
    std::span<const PageHashes> pages_;
};

// A request path (still percent-encoded) as the lookup sees it: one trailing "/" removed,
// percent-decoded as UTF-8 (invalid sequences become U+FFFD), the leading "/" removed, and
// "index.html" for an empty path.
std::string request_path(std::string_view encoded_path);

// "/" and the path's components joined by "/"; "/" and "\" both separate components, empty
// components are dropped, "." and ".." are kept as they are and so match no key.
std::string asset_key(std::string_view path);

struct ResolvedAsset {
    const AssetEntry* entry = nullptr;
    std::vector<std::string> fallbacks; // the keys tried after the first miss, in order
};

// The lookup with its fallbacks: the path, the path + ".html", the path + "/index.html", and
// "index.html". `entry` is null only when even the index page is missing.
ResolvedAsset resolve_asset(const AssetSet& assets, std::string_view path);

// The MIME type of a key by its extension ("application/octet-stream" when unknown).
std::string_view mime_type(std::string_view key);

// A fresh nonce for one inline element (decimal digits).
using NonceSource = std::function<std::string()>;

// A page's policy: `base` with the page's hashes added to script-src or style-src. Every
// script or style element carrying `nonce_placeholder` gets a fresh nonce, which joins its
// directive as "'nonce-N'"; `html` is changed in place.
ContentPolicy page_policy(const ContentPolicy& base, const std::vector<CspHash>& hashes,
                          std::string& html, const NonceSource& nonce);

inline constexpr std::string_view nonce_placeholder = "__VELOR_NONCE__";

// Puts the policy into the page as a <meta http-equiv="Content-Security-Policy"> element at
// the start of <head>, before any script or style can load.
void insert_policy_meta(std::string& html, const ContentPolicy& policy);

struct ServedAsset {
    std::string key;
    std::string_view mime;
    std::string body;
};

// Serves one request of the page scheme: the path's file with its MIME type; a page gets its
// policy. Fails with "asset not found: <path>" only when the set has no index page.
Result<ServedAsset> serve_asset(const AssetSet& assets, std::string_view encoded_path,
                                const ContentPolicy& base_policy, const NonceSource& nonce);

} // namespace velor::context
