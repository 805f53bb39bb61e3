// The feed fixtures of tests/fixtures/news with their date markers filled in for a given "now",
// as the feed server fills them in with the real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/files.hpp"
#include "common/rfc3339.hpp"

namespace velor::news::test {

// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
    return common::read_file(path, 64 << 20).value_or("");
}

inline std::string rfc822(std::int64_t seconds) {
    static const char* days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto iso = *common::format_rfc3339({seconds, 0}, common::FractionDigits::none);
    int month = std::stoi(iso.substr(5, 2));
    return std::string(days[(seconds / 86400) % 7]) + ", " + iso.substr(8, 2) + " " +
           months[month - 1] + " " + iso.substr(0, 4) + " " + iso.substr(11, 8) + " GMT";
}

// The fixture's text with @RFC822_DAYS_AGO(n)@ and @RFC3339_DAYS_AGO(n)@ filled in.
inline std::string fixture(const std::string& name, std::int64_t now_secs) {
    std::string text = slurp(std::string(VELOR_FIXTURES_DIR) + "/news/" + name);
    std::string out;
    std::size_t last = 0;
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', last)) {
        auto close = text.find(")@", at);
        auto open = text.find("_DAYS_AGO(", at);
        bool marker = text.compare(at + 1, 16, "RFC822_DAYS_AGO(") == 0 ||
                      text.compare(at + 1, 17, "RFC3339_DAYS_AGO(") == 0;
        if (!marker || close == std::string::npos) {
            out.append(text, last, at + 1 - last);
            last = at + 1;
            continue;
        }
        auto kind = text.substr(at + 1, open - at - 1);
        auto days = std::stoll(text.substr(open + 10, close - open - 10));
        auto when = now_secs - days * 86400;
        out.append(text, last, at - last);
        out += kind == "RFC822" ? rfc822(when)
                                : *common::format_rfc3339({when, 0}, common::FractionDigits::none);
        last = close + 2;
    }
    out.append(text, last);
    return out;
}

} // namespace velor::news::test
