#include "kubeconfig/server_url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

namespace velor::kubeconfig {

namespace {

struct SpecialScheme {
    std::string_view name;
    std::string_view default_port;
};

constexpr std::array<SpecialScheme, 6> special_schemes{
    {{"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}, {"file", ""}}};

const SpecialScheme* special_scheme(std::string_view scheme) {
    for (const auto& special : special_schemes) {
        if (special.name == scheme)
            return &special;
    }
    return nullptr;
}

// The WHATWG pre-processing: C0 controls and spaces off both ends, tabs and line breaks out.
std::string preprocess(std::string_view text) {
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back()))
        text.remove_suffix(1);
    std::string out;
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    }
    return out;
}

int hex_value(char c);

// What RFC 3986 allows in a path, a query or a fragment besides "%" escapes.
bool path_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// Percent-encodes what a browser encodes in paths, queries and fragments (and what RFC 3986
// does not allow there), so that Boost.URL accepts what the WHATWG parser accepts. After the
// authority, every character RFC 3986 does not allow there is encoded (a stray "%", a second
// "#", a backslash, brackets): Boost.URL takes some such paths and then fails an assertion of
// its own.
std::string encode_loose_characters(std::string_view text) {
    std::size_t rest_begin = 0; // where the path starts: after "scheme:" and the authority
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        rest_begin = colon + 1;
        if (text.substr(colon + 1, 2) == "//")
            rest_begin = std::min(text.find_first_of("/?#", colon + 3), text.size());
    }
    std::string out;
    bool in_fragment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        auto byte = static_cast<unsigned char>(c);
        bool loose = byte < 0x21 || byte >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' ||
                     c == '{' || c == '}' || c == '|' || c == '^';
        if (i >= rest_begin && !loose) {
            const bool escape = c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                                hex_value(text[i + 2]) >= 0;
            const bool first_hash = c == '#' && !in_fragment;
            loose = !(path_character(c) || escape || first_hash);
            in_fragment = in_fragment || first_hash;
        }
        if (loose)
            out += fmt::format("%{:02X}", byte);
        else
            out += c;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Code points that may not appear in a domain once percent-decoding is done.
bool forbidden_host_text(std::string_view host) {
    std::string decoded;
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%' && i + 2 < host.size() && hex_value(host[i + 1]) >= 0 &&
            hex_value(host[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(host[i + 1]) * 16 + hex_value(host[i + 2]));
            i += 2;
        } else {
            decoded += host[i];
        }
    }
    for (char c : decoded) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F ||
            std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return true;
    }
    return false;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A port: decimal digits only (leading zeros allowed), from 1 to 65535.
std::optional<unsigned> port_number(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return value;
}

bool fill_authority(const boost::urls::url_view& view, ParsedUrl& url,
                    const SpecialScheme* special) {
    url.has_authority = view.has_authority();
    if (!url.has_authority)
        return special == nullptr;
    url.user = std::string(view.encoded_user());
    url.password = view.has_password() ? std::string(view.encoded_password()) : std::string();
    std::string host(view.encoded_host());
    bool ip_literal = view.host_type() == boost::urls::host_type::ipv6 ||
                      view.host_type() == boost::urls::host_type::ipvfuture;
    if (ip_literal && !host.starts_with('['))
        host = "[" + host + "]";
    if (special) {
        if (host.empty() && special->name != "file")
            return false;
        if (!ip_literal && forbidden_host_text(host))
            return false;
        host = lower_ascii(host);
    }
    url.host = std::move(host);
    if (view.has_port()) {
        std::string port(view.port());
        if (!port.empty()) {
            auto number = port_number(port);
            if (!number)
                return false;
            port = std::to_string(*number);
            if (!special || port != special->default_port)
                url.port = std::move(port);
        }
    }
    return true;
}

} // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
    auto prepared = encode_loose_characters(preprocess(text));
    // Boost.URL fails an assertion on "scheme:?" and "scheme:#" (no path, then an empty query
    // or fragment that ends the text); such an address names no server anyway.
    if (auto colon = prepared.find(':');
        colon != std::string::npos && colon + 2 == prepared.size() &&
        (prepared.back() == '?' || prepared.back() == '#'))
        return std::nullopt;
    auto parsed = boost::urls::parse_uri(prepared);
    if (!parsed)
        return std::nullopt;
    const auto& view = *parsed;
    ParsedUrl url;
    url.scheme = lower_ascii(view.scheme());
    const auto* special = special_scheme(url.scheme);
    url.special = special != nullptr;
    if (!fill_authority(view, url, special))
        return std::nullopt;
    std::string_view path = view.encoded_path();
    // After an authority only "/", "?" or "#" may follow: text after the port's digits is no
    // path (Boost.URL would read "host:6443evil/" as port 6443 and path "evil/").
    if (url.has_authority && !path.empty() && path.front() != '/')
        return std::nullopt;
    url.path = url.special && path.empty() ? std::string(1, '/') : std::string(path);
    if (view.has_query())
        url.query = std::string(view.encoded_query());
    if (view.has_fragment())
        url.fragment = std::string(view.encoded_fragment());
    return url;
}

std::string serialize_url(const ParsedUrl& url, bool with_credentials) {
    std::string out = url.scheme + ":";
    if (url.has_authority) {
        out += "//";
        if (with_credentials && (!url.user.empty() || !url.password.empty())) {
            out += url.user;
            if (!url.password.empty())
                out += ":" + url.password;
            out += "@";
        }
        out += url.host;
        if (!url.port.empty())
            out += ":" + url.port;
    }
    out += url.path;
    if (url.query)
        out += "?" + *url.query;
    if (url.fragment)
        out += "#" + *url.fragment;
    return out;
}

std::string strip_url_credentials(std::string_view text) {
    auto url = parse_url(text);
    if (!url || (url->user.empty() && url->password.empty()))
        return std::string(text);
    return serialize_url(*url, false);
}

} // namespace velor::kubeconfig
