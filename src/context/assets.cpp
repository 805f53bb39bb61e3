/*
 * Turns a page-scheme request path into a served file. request_path decodes the path, asset_key
 * normalises it into a table key, and resolve_asset tries the fallback keys against AssetSet's
 * sorted entries. serve_asset then decompresses the hit and types it by extension. For an HTML
 * page, page_policy adds the page's hashes and the global hashes to the base policy and swaps each
 * nonce placeholder in a script or style tag for a fresh nonce; insert_policy_meta writes the
 * result into the page. The tag helpers are plain text scans, not an HTML parser.
 */
#include "context/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/utf8.hpp"
#include "context/codec.hpp"
#include "logging.hpp"

namespace velor::context {

namespace {

constexpr std::string_view log_target = "velor_lib::desktop";

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // `i + 2 < in.size()` requires both hex digits to lie inside the text, so a trailing "%4",
        // or "%zz", is copied unchanged. Decoded bytes are not checked: "%2F" becomes a '/' that
        // asset_key later treats as a separator.
        if (in[i] == '%' && i + 2 < in.size()) {
            int h = hex_value(in[i + 1]), l = hex_value(in[i + 2]);
            if (h >= 0 && l >= 0) {
                // Example: "%41" gives h = 4 and l = 1, and 4 * 16 + 1 = 65, the byte 'A'.
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Escapes the characters that could end or break an attribute value. Single quotes pass unchanged
// because the caller wraps the value in double quotes.
std::string escape_attribute(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Position of the first "<name" tag (any letter case) followed by ">", white space or "/".
std::size_t find_tag(std::string_view html, std::string_view name, std::size_t from = 0) {
    for (std::size_t i = html.find('<', from); i != std::string_view::npos;
         i = html.find('<', i + 1)) {
        // The character after the name must exist. Once the text ends before it, every later '<'
        // is closer to the end as well, so the scan stops.
        if (i + 1 + name.size() >= html.size())
            return std::string_view::npos;
        bool match = true;
        for (std::size_t k = 0; k < name.size() && match; ++k)
            match = lower(html[i + 1 + k]) == name[k];
        char after = html[i + 1 + name.size()];
        if (match && (after == '>' || after == '/' || after == ' ' || after == '\t' ||
                      after == '\n' || after == '\r'))
            return i;
    }
    return std::string_view::npos;
}

// The lower-case name of the tag that the element around `pos` opens.
std::string enclosing_tag(std::string_view html, std::size_t pos) {
    // Looks back to the nearest '<' at or before pos and reads letters up to the first non-letter.
    // "<script nonce=..." gives "script", while a closing tag such as "</style>" gives an empty
    // name.
    std::size_t open = html.rfind('<', pos);
    if (open == std::string_view::npos)
        return {};
    std::string name;
    for (std::size_t i = open + 1; i < html.size(); ++i) {
        char c = lower(html[i]);
        if (c < 'a' || c > 'z')
            break;
        name += c;
    }
    return name;
}

} // namespace

// A binary search in byte order, which works only because the build sorts the entries by key. It
// returns a pointer into the build's table.
const AssetEntry* AssetSet::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    return it != entries_.end() && it->key == key ? &*it : nullptr;
}

Result<std::string> AssetSet::fetch(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (!entry)
        return AppError::make(ErrorCode::not_found, "asset not found: " + std::string(key));
    // Each call decompresses again; nothing is cached.
    return brotli_decompress(entry->brotli);
}

// Page-specific hashes come first, from every pages_ record with that key, followed by the global
// ones. Duplicates are kept.
std::vector<CspHash> AssetSet::page_hashes(std::string_view key) const {
    std::vector<CspHash> out;
    for (const auto& page : pages_) {
        if (page.page == key)
            out.insert(out.end(), page.hashes.begin(), page.hashes.end());
    }
    out.insert(out.end(), global_hashes_.begin(), global_hashes_.end());
    return out;
}

// Example: "/docs%20page/" loses its trailing slash, decodes to "/docs page" and loses its leading
// slash, giving "docs page". Both "/" and "" give "index.html".
std::string request_path(std::string_view encoded_path) {
    if (!encoded_path.empty() && encoded_path.back() == '/')
        encoded_path.remove_suffix(1);
    std::string path = common::decode_utf8_lossy(percent_decode(encoded_path));
    if (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    return path.empty() ? std::string("index.html") : path;
}

// Example: "a\\b//c" gives "/a/b/c". The loop runs while start <= size, so the last component is
// taken even without a trailing separator; a path made only of separators gives "/".
std::string asset_key(std::string_view path) {
    std::string key;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start) {
            key += '/';
            key.append(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return key.empty() ? std::string("/") : key;
}

ResolvedAsset resolve_asset(const AssetSet& assets, std::string_view path) {
    ResolvedAsset result;
    const std::string p(path);
    // Example: "settings" tries "/settings", "/settings.html", "/settings/index.html" and then
    // "/index.html". The last candidate lets any unknown path fall back to the front end's index
    // page.
    const std::array<std::string, 4> candidates = {p, p + ".html", p + "/index.html",
                                                   std::string("index.html")};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::string key = asset_key(candidates[i]);
        // Each candidate after the first is recorded before its lookup, so fallbacks also includes
        // the key that finally hit.
        if (i > 0)
            result.fallbacks.push_back(key);
        if ((result.entry = assets.find(key)))
            return result;
    }
    return result;
}

std::string_view mime_type(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
    }};
    // Only the last component is examined, so a dot in a folder name does not count. The length
    // check keeps a file named just ".js" from matching. Matching is case-sensitive, so "LOGO.PNG"
    // gets the default type.
    std::size_t slash = key.rfind('/');
    std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    for (const auto& [ext, type] : types) {
        if (ends_with(name, ext) && name.size() > ext.size())
            return type;
    }
    return "application/octet-stream";
}

ContentPolicy page_policy(const ContentPolicy& base, const std::vector<CspHash>& hashes,
                          std::string& html, const NonceSource& nonce) {
    ContentPolicy policy = base;
    for (const auto& hash : hashes)
        policy.add_source(hash.kind == HashKind::script ? "script-src" : "style-src", hash.source);
    // After a replacement the search resumes past the inserted nonce, and after a skipped
    // placeholder it resumes past the placeholder, so no text is examined twice. Placeholders
    // outside script or style tags stay in the page. nonce() is called once per replaced element.
    for (std::size_t pos = html.find(nonce_placeholder); pos != std::string::npos;
         pos = html.find(nonce_placeholder, pos)) {
        std::string tag = enclosing_tag(html, pos);
        if (tag != "script" && tag != "style") {
            pos += nonce_placeholder.size();
            continue;
        }
        std::string value = nonce();
        html.replace(pos, nonce_placeholder.size(), value);
        // Example: a nonce "42" in a script tag adds "'nonce-42'" to script-src.
        policy.add_source(tag == "script" ? "script-src" : "style-src", "'nonce-" + value + "'");
        pos += value.size();
    }
    return policy;
}

// text(true) leaves out the directives a meta element cannot carry. The meta element goes right
// after the '>' of the opening head tag. Without a head tag it goes after the doctype, and with
// neither it goes at the very start of the page.
void insert_policy_meta(std::string& html, const ContentPolicy& policy) {
    std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                       escape_attribute(policy.text(true)) + "\">";
    std::size_t at = 0;
    if (std::size_t head = find_tag(html, "head"); head != std::string::npos) {
        at = html.find('>', head);
        // If the tag's '>' is never found, the meta element is appended at the end.
        at = at == std::string::npos ? html.size() : at + 1;
    } else if (std::size_t doctype = find_tag(html, "!doctype"); doctype != std::string::npos) {
        at = html.find('>', doctype);
        at = at == std::string::npos ? html.size() : at + 1;
    }
    html.insert(at, meta);
}

Result<ServedAsset> serve_asset(const AssetSet& assets, std::string_view encoded_path,
                                const ContentPolicy& base_policy, const NonceSource& nonce) {
    std::string path = request_path(encoded_path);
    ResolvedAsset resolved = resolve_asset(assets, path);
    // Fallback keys are logged at debug level even when the lookup finally succeeds.
    for (const auto& key : resolved.fallbacks)
        log::debug(log_target, "asset fallback", {{"path", path}, {"key", key}});
    // Because resolve_asset ends with the index page, an unknown path normally succeeds with
    // index.html rather than failing with not_found.
    if (!resolved.entry)
        return AppError::make(ErrorCode::not_found, "asset not found: " + path);
    // The MIME type comes from the key that hit, not from the requested path, so a fallback to
    // index.html is served as text/html.
    ServedAsset served{std::string(resolved.entry->key), mime_type(resolved.entry->key), {}};
    VELOR_TRY(served.body, brotli_decompress(resolved.entry->brotli));
    // Only keys ending in ".html" get a policy and a meta element; all other files are returned
    // exactly as decompressed.
    if (ends_with(served.key, ".html")) {
        ContentPolicy policy =
            page_policy(base_policy, assets.page_hashes(served.key), served.body, nonce);
        insert_policy_meta(served.body, policy);
    }
    return served;
}

} // namespace velor::context
