/*
 * Exercises serving of front-end assets stored Brotli-compressed. The fixture compresses a few
 * bodies, sorts their keys and builds an AssetSet with set-wide script hashes and per-page hashes.
 * resolve_asset maps a decoded request path to an entry and records which fallback keys it tried.
 * serve_asset decompresses the entry, sets its MIME type and, for HTML pages, inserts a
 * Content-Security-Policy meta tag. Separate tests cover percent decoding, MIME lookup, nonce
 * substitution, meta placement, policy text, the Brotli round trip and the hash source form.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "context/codec.hpp"

namespace velor::context {
namespace {

// Records a failed compression as a test failure, then copies the packed bytes into the byte
// vector the asset entries hold.
std::vector<std::uint8_t> compress(std::string_view text) {
    auto packed = brotli_compress(text);
    EXPECT_TRUE(packed.ok());
    return {packed->begin(), packed->end()};
}

// A small asset set laid out as the build lays out the real one.
class AssetServing : public ::testing::Test {
protected:
    AssetServing() {
        add("/assets/main-AbCd1234.js", "console.log('main')");
        add("/assets/velor-logo-Xy_z-123.png", "\x89PNG");
        add("/docs/index.html", "<html><head></head><body>docs</body></html>");
        add("/index.html", index_html);
        add("/splash.html", "<!doctype html><html><head><title>s</title></head></html>");
        // Keys are sorted before the entries are built, so the entries reach AssetSet in key order
        // whatever order add was called in.
        std::sort(order_.begin(), order_.end());
        for (const auto& key : order_)
            entries_.push_back({key, data_[key]});
        // hashes_ apply to every page and page_hashes_ only to /index.html; /splash.html is listed
        // with no hashes of its own.
        hashes_ = {{HashKind::script, "'sha256-main'"}};
        page_hashes_ = {{HashKind::script, "'sha256-inline'"}};
        pages_ = {{"/index.html", page_hashes_}, {"/splash.html", {}}};
        set_ = AssetSet(entries_, hashes_, pages_);
    }

    void add(const std::string& key, std::string_view body) {
        order_.push_back(key);
        data_[key] = compress(body);
    }

    ServedAsset serve(std::string_view path) {
        // Serves with the production policy and a nonce source that always yields 42; on failure
        // it returns an empty ServedAsset so that later expectations fail instead of reading an
        // error.
        auto served = serve_asset(set_, path, production_policy(), [] { return "42"; });
        EXPECT_TRUE(served.ok()) << path;
        return served.ok() ? *served : ServedAsset{};
    }

    static constexpr std::string_view index_html =
        "<!doctype html><html><HEAD><title>Velor</title></HEAD><body><div id=\"root\"></div>"
        "</body></html>";
    std::vector<std::string> order_;
    std::map<std::string, std::vector<std::uint8_t>> data_;
    std::vector<AssetEntry> entries_;
    std::vector<CspHash> hashes_, page_hashes_;
    std::vector<PageHashes> pages_;
    AssetSet set_;
};

TEST_F(AssetServing, ResolvesPathsWithTheFallbackRules) {
    struct Case {
        const char* path;
        const char* key;
        std::vector<std::string> fallbacks;
    };
    // Lookup tries the decoded, normalised path, then path plus .html, then path/index.html, then
    // /index.html; fallbacks lists the keys tried after the first. For example, /docs misses,
    // tries /docs.html and then finds /docs/index.html. Backslashes and doubled slashes become
    // single slashes and a trailing slash is dropped. Matching is case-sensitive, and '..' stays
    // literal, so traversal paths only reach the index fallback.
    const Case cases[] = {
        {"/", "/index.html", {}},
        {"", "/index.html", {}},
        {"/index.html", "/index.html", {}},
        {"/%69ndex.html", "/index.html", {}},
        {"/splash", "/splash.html", {"/splash.html"}},
        {"/splash.html/", "/splash.html", {}},
        {"/docs", "/docs/index.html", {"/docs.html", "/docs/index.html"}},
        {"/clusters/abc",
         "/index.html",
         {"/clusters/abc.html", "/clusters/abc/index.html", "/index.html"}},
        {"/assets/missing-12345678.js",
         "/index.html",
         {"/assets/missing-12345678.js.html", "/assets/missing-12345678.js/index.html",
          "/index.html"}},
        {"/INDEX.HTML",
         "/index.html",
         {"/INDEX.HTML.html", "/INDEX.HTML/index.html", "/index.html"}},
        {"/assets\\main-AbCd1234.js", "/assets/main-AbCd1234.js", {}},
        {"//assets//main-AbCd1234.js", "/assets/main-AbCd1234.js", {}},
        {"/assets/../index.html",
         "/index.html",
         {"/assets/../index.html.html", "/assets/../index.html/index.html", "/index.html"}},
        {"/%2e%2e/%2e%2e/etc/passwd",
         "/index.html",
         {"/../../etc/passwd.html", "/../../etc/passwd/index.html", "/index.html"}},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_asset(set_, request_path(c.path));
        ASSERT_NE(resolved.entry, nullptr) << c.path;
        EXPECT_EQ(resolved.entry->key, c.key) << c.path;
        EXPECT_EQ(resolved.fallbacks, c.fallbacks) << c.path;
    }
}

TEST_F(AssetServing, PagesCarryThePolicyAndOtherFilesDoNot) {
    auto page = serve("/");
    EXPECT_EQ(page.mime, "text/html");
    // The meta tag goes directly after the page's own head tag, keeping its upper case.
    const std::string meta_start = "<HEAD><meta http-equiv=\"Content-Security-Policy\" content=\"";
    auto at = page.body.find(meta_start);
    ASSERT_NE(at, std::string::npos) << page.body;
    auto content_end = page.body.find('"', at + meta_start.size());
    std::string content =
        page.body.substr(at + meta_start.size(), content_end - at - meta_start.size());
    // script-src lists 'self', then the page's own hashes, then the set-wide ones.
    EXPECT_NE(content.find("script-src 'self' 'sha256-inline' 'sha256-main'"), std::string::npos)
        << content;
    EXPECT_NE(content.find("style-src 'self'"), std::string::npos);
    EXPECT_NE(content.find("object-src 'none'"), std::string::npos);
    // A meta policy cannot carry frame-ancestors; browsers ignore it there.
    EXPECT_EQ(content.find("frame-ancestors"), std::string::npos);
    // Everything after the inserted tag is the original page, unchanged.
    EXPECT_EQ(page.body.substr(at + meta_start.size() + content.size()),
              "\"><title>Velor</title></HEAD><body><div id=\"root\"></div></body></html>");

    auto splash = serve("/splash");
    // The splash page, listed with no hashes of its own, gets only the set-wide hash.
    EXPECT_NE(splash.body.find("script-src 'self' 'sha256-main'"), std::string::npos);
    EXPECT_EQ(splash.body.find("sha256-inline"), std::string::npos);

    // Non-HTML files come back decompressed, byte for byte, with no policy inserted.
    auto script = serve("/assets/main-AbCd1234.js");
    EXPECT_EQ(script.mime, "text/javascript");
    EXPECT_EQ(script.body, "console.log('main')");
    auto logo = serve("/assets/velor-logo-Xy_z-123.png");
    EXPECT_EQ(logo.mime, "image/png");
    EXPECT_EQ(logo.body, "\x89PNG");
}

// With no entries even the /index.html fallback is missing, so serving fails; the message shows
// the decoded path without its leading slash.
TEST(AssetServingErrors, FailsOnlyWithoutAnIndexPage) {
    AssetSet empty;
    auto served = serve_asset(empty, "/x", production_policy(), [] { return "1"; });
    ASSERT_FALSE(served.ok());
    EXPECT_EQ(served.error().message(), "asset not found: x");
    EXPECT_EQ(empty.fetch("/index.html").error().code(), ErrorCode::not_found);
}

// The leading slash is stripped, an empty path becomes index.html and only one trailing slash is
// dropped, so /a// gives a/. Escapes decode to bytes, and bytes that are not valid UTF-8 become
// U+FFFD. A truncated sequence gives one replacement character, while the surrogate gives one per
// byte. A '%' without two hex digits after it stays literal.
TEST(RequestPath, DecodesPercentEscapesAsUtf8WithReplacement) {
    struct Case {
        const char* encoded;
        const char* path;
    };
    const Case cases[] = {
        {"/", "index.html"},
        {"/a/", "a"},
        {"/a//", "a/"},
        {"/caf%C3%A9", "caf\xC3\xA9"},
        {"/%FF", "\xEF\xBF\xBD"},
        {"/%E2%82", "\xEF\xBF\xBD"},
        {"/%C3%28", "\xEF\xBF\xBD("},
        {"/%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a UTF-16 surrogate
        {"/100%", "100%"},
        {"/%zz", "%zz"},
        {"/a%2Fb", "a/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_path(c.encoded), c.path) << c.encoded;
}

TEST(MimeType, FollowsTheExtension) {
    struct Case {
        const char* key;
        const char* mime;
    };
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/assets/main-1.js", "text/javascript"},
        {"/assets/main-1.css", "text/css"},
        {"/assets/ibm-plex-sans-latin-400-normal-abc.woff2", "font/woff2"},
        {"/assets/a.woff", "font/woff"},
        {"/assets/logo.png", "image/png"},
        {"/assets/logo.svg", "image/svg+xml"},
        {"/assets/data.json", "application/json"},
        {"/assets/noext", "application/octet-stream"},
        {"/assets/.js", "application/octet-stream"},
        {"/assets/x.JS", "application/octet-stream"},
        {"/qwebchannel.js", "text/javascript"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mime_type(c.key), c.mime) << c.key;
}

// page_policy rewrites html in place. Each nonce attribute holding the placeholder gets a fresh
// value from the generator, which yields 111 then 222. The script's nonce joins script-src and the
// style's nonce joins style-src. A placeholder in any other attribute is left as it is.
TEST(PagePolicy, GivesEachPlaceholderElementAFreshNonce) {
    std::string html = "<head><script nonce=\"__VELOR_NONCE__\">a()</script>"
                       "<style nonce=\"__VELOR_NONCE__\">p{}</style>"
                       "<div data-x=\"__VELOR_NONCE__\"></div></head>";
    int n = 0;
    auto policy =
        page_policy(production_policy(), {}, html, [&] { return std::to_string(++n * 111); });
    EXPECT_EQ(html, "<head><script nonce=\"111\">a()</script><style nonce=\"222\">p{}</style>"
                    "<div data-x=\"__VELOR_NONCE__\"></div></head>");
    EXPECT_EQ(*policy.find("script-src"), "'self' 'nonce-111'");
    EXPECT_EQ(*policy.find("style-src"), "'self' 'nonce-222'");
}

// The policy text is HTML-escaped into the content attribute. The tag goes inside a head element,
// even one with attributes, or else after the doctype, or else at the very start. A header element
// is not taken for head.
TEST(PolicyMeta, GoesIntoHeadOrAfterTheDoctype) {
    ContentPolicy policy{{"default-src", "'self'"}, {"img-src", "a\"b<c>&"}};
    struct Case {
        std::string html;
        std::string expected_prefix;
    };
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                             "'self'; img-src a&quot;b&lt;c&gt;&amp;\">";
    const Case cases[] = {
        {"<html><head lang=x><title>", "<html><head lang=x>" + meta + "<title>"},
        {"<!DOCTYPE html><body>", "<!DOCTYPE html>" + meta + "<body>"},
        {"<header>x</header>", meta + "<header>"},
    };
    for (auto c : cases) {
        insert_policy_meta(c.html, policy);
        EXPECT_TRUE(c.html.starts_with(c.expected_prefix)) << c.html;
    }
}

// text() writes each directive as its name and value, joined by '; ' in stored order. add_source
// replaces a 'none' value instead of adding beside it, and it appends an unknown directive at the
// end.
TEST(ContentPolicyText, KeepsTheConfiguredOrder) {
    auto policy = production_policy();
    ASSERT_EQ(policy.directives().size(), 10u);
    EXPECT_EQ(policy.text(), "base-uri 'self'; connect-src 'none'; default-src 'self'; "
                             "font-src 'self'; form-action 'none'; frame-ancestors 'none'; "
                             "img-src 'self' data:; object-src 'none'; script-src 'self'; "
                             "style-src 'self'");
    policy.add_source("connect-src", "ws://x");
    EXPECT_EQ(*policy.find("connect-src"), "ws://x"); // 'none' does not stay beside a source
    policy.add_source("worker-src", "'self'");
    EXPECT_EQ(policy.directives().back().first, "worker-src");
}

TEST(Brotli, RoundTripsAndRefusesDamagedStreams) {
    std::mt19937 rng(7);
    std::string random(300000, '\0');
    for (auto& c : random)
        c = static_cast<char>(rng());
    // Inputs span empty, one byte, 1 MiB of one repeated byte and 300000 seeded pseudo-random
    // bytes.
    const std::string inputs[] = {"", "a", std::string(1 << 20, 'x'), random};
    for (const auto& input : inputs) {
        auto packed = compress(input);
        auto unpacked = brotli_decompress(packed);
        ASSERT_TRUE(unpacked.ok()) << input.size();
        EXPECT_EQ(*unpacked, input);
    }
    // Decompression must refuse a stream cut three bytes short, a stream with one extra trailing
    // byte and a few bytes that are not Brotli at all.
    auto packed = compress(std::string(5000, 'y') + "tail");
    auto truncated = std::vector<std::uint8_t>(packed.begin(), packed.end() - 3);
    EXPECT_FALSE(brotli_decompress(truncated).ok());
    auto trailing = packed;
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decompress(trailing).ok());
    const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(brotli_decompress(garbage).ok());
}

TEST(CspHash, IsTheBase64Sha256InQuotes) {
    // SHA-256 of "" and of "abc", as published.
    EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(csp_sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // 53 characters: the 44-character base64 form of a 32-byte digest, plus 'sha256-' and the two
    // quotes.
    EXPECT_EQ(csp_sha256_source("x").size(), 53u);
}

} // namespace
} // namespace velor::context
