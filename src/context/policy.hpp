// Content security policies, held directive by directive in their configured order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velor::context {

class ContentPolicy {
public:
    ContentPolicy() = default;
    ContentPolicy(std::initializer_list<std::pair<std::string, std::string>> directives)
        : directives_(directives) {}

    // The sources of a directive, or null when the policy has none.
    const std::string* find(std::string_view directive) const;
    // Adds one source to a directive (creating it at the end when missing).
    void add_source(std::string_view directive, std::string_view source);

    const std::vector<std::pair<std::string, std::string>>& directives() const {
        return directives_;
    }
    // "name sources; name sources" in the configured order. For a <meta> element the
    // directives a meta policy cannot carry (frame-ancestors, report-uri, sandbox) are left
    // out: browsers ignore them there and warn on every page load.
    std::string text(bool for_meta = false) const;

private:
    std::vector<std::pair<std::string, std::string>> directives_;
};

// The policy of every page the program serves.
ContentPolicy production_policy();
// The policy of pages loaded from the front end's development server.
ContentPolicy development_policy();

} // namespace velor::context
