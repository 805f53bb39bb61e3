// Server and proxy addresses of kubeconfigs, read with the WHATWG URL rules that the inspection
// needs (Boost.URL does the RFC 3986 parsing; this layer adds the WHATWG steps around it:
// stripped control characters and spaces, removed tabs and line breaks, a lower-case scheme,
// percent-encoding of what browsers encode, a required host and a port of at most 65535 for the
// special schemes, and their normalized form).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velor::kubeconfig {

struct ParsedUrl {
    std::string scheme;   // lower case
    bool special = false; // http, https, ws, wss, ftp, file
    bool has_authority = false;
    std::string user;     // percent-encoded, as written
    std::string password; // percent-encoded, as written
    std::string host;     // lower case for the special schemes; IPv6 in brackets
    std::string port;     // empty when absent or the scheme's default
    std::string path;     // percent-encoded
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

std::optional<ParsedUrl> parse_url(std::string_view text);

// The URL written back in normalized form; `with_credentials` false leaves out the user info.
std::string serialize_url(const ParsedUrl& url, bool with_credentials = true);

// When the text is a URL with a non-empty user name or password: the normalized URL without
// them. Otherwise the text unchanged.
std::string strip_url_credentials(std::string_view text);

} // namespace velor::kubeconfig
