#include "context/policy.hpp"

#include <algorithm>
#include <array>

namespace velor::context {

const std::string* ContentPolicy::find(std::string_view directive) const {
    for (const auto& [name, sources] : directives_) {
        if (name == directive)
            return &sources;
    }
    return nullptr;
}

void ContentPolicy::add_source(std::string_view directive, std::string_view source) {
    for (auto& [name, sources] : directives_) {
        if (name == directive) {
            // 'none' must stand alone: a directive that gains a source no longer allows none.
            if (sources == "'none'")
                sources.clear();
            if (!sources.empty())
                sources += ' ';
            sources += source;
            return;
        }
    }
    directives_.emplace_back(std::string(directive), std::string(source));
}

std::string ContentPolicy::text(bool for_meta) const {
    static constexpr std::array<std::string_view, 3> not_in_meta = {"frame-ancestors", "report-uri",
                                                                    "sandbox"};
    std::string out;
    for (const auto& [name, sources] : directives_) {
        if (for_meta &&
            std::find(not_in_meta.begin(), not_in_meta.end(), name) != not_in_meta.end())
            continue;
        if (!out.empty())
            out += "; ";
        out += name;
        if (!sources.empty())
            out += ' ' + sources;
    }
    return out;
}

// The page talks to the backend over the shell's web channel, which is no network connection,
// so connect-src allows nothing; the development policy adds the dev server's live reload.
ContentPolicy production_policy() {
    return {
        {"base-uri", "'self'"},      {"connect-src", "'none'"}, {"default-src", "'self'"},
        {"font-src", "'self'"},      {"form-action", "'none'"}, {"frame-ancestors", "'none'"},
        {"img-src", "'self' data:"}, {"object-src", "'none'"},  {"script-src", "'self'"},
        {"style-src", "'self'"},
    };
}

ContentPolicy development_policy() {
    return {
        {"base-uri", "'self'"},      {"connect-src", "ws://127.0.0.1:1420"},
        {"default-src", "'self'"},   {"font-src", "'self'"},
        {"form-action", "'none'"},   {"frame-ancestors", "'none'"},
        {"img-src", "'self' data:"}, {"object-src", "'none'"},
        {"script-src", "'self'"},    {"style-src", "'self' 'unsafe-inline'"},
    };
}

} // namespace velor::context
