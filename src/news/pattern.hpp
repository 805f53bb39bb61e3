// A regular expression compiled once with Unicode semantics (PCRE2 with UTF and UCP), for the
// fixed patterns the news code reads texts with. Searches are bounded by a match limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace velor::news {

class Pattern {
public:
    struct Match {
        std::size_t begin = 0;
        std::size_t end = 0;
        // Capturing groups 1..n; nullopt for a group that took no part in the match.
        std::vector<std::optional<std::string_view>> groups;
    };

    // Throws std::logic_error when the source does not compile (the sources are fixed texts).
    explicit Pattern(std::string_view source);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The leftmost match; none when there is none, the text is not UTF-8 or a limit is hit.
    std::optional<Match> search(std::string_view text) const;
    bool matches_anywhere(std::string_view text) const { return search(text).has_value(); }

private:
    struct Code;
    Code* code_;
};

} // namespace velor::news
