/*
 * Reads version numbers out of free text, orders running versions, and decides which running
 * version an item's version upgrades. The three patterns are compiled once, on first use, and
 * shared by every call. parse_version feeds normalize_version, parse_running_version and
 * match_running_version. classify_topic tests security before feature, so a text matching both
 * counts as security. Component sightings are merged by name and place.
 */
#include "news/matching.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

#include "news/pattern.hpp"
#include "preferences/rules.hpp"

namespace velor::news {

namespace {

using preferences::ascii_lower;

struct Patterns {
    // The group before the digits stops a match from starting inside a number or right after a
    // dot. "release v1.28.3-rc.1" yields groups "1", "28", "3" and "-rc.1". In "2.5", group 3 is
    // unset and the patch reads as 0.
    Pattern version{R"((?:^|[^\d.])v?(\d+)\.(\d+)(?:\.(\d+))?(-[0-9A-Za-z.]+)?)"};
    // The pattern is case-insensitive. "\bsecurity\b" misses "insecurity", while "vulnerab" has no
    // boundary and so matches both "vulnerable" and "vulnerability".
    Pattern security{R"((?i)\bCVE-\d{4}-\d+|\bsecurity\b|vulnerab|\bGHSA-)"};
    Pattern feature{
        R"((?i)\bfeature|\bintroduc|\bgenerally available\b|\bGA\b|\bbeta\b|\bnew in\b|\bannounc)"};
};

const Patterns& patterns() {
    // A function-local static is initialised once, and C++ makes that initialisation thread-safe.
    // A pattern that fails to compile throws from the first call.
    static const Patterns compiled;
    return compiled;
}

// Plain ASCII digits that fit 64 bits; anything else reads as 0.
std::uint64_t read_number(std::optional<std::string_view> digits) {
    if (!digits || digits->empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : *digits) {
        if (c < '0' || c > '9')
            return 0;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks that value * 10 + digit stays within 64 bits before computing it. A number past
        // UINT64_MAX therefore reads as 0 instead of wrapping.
        if (value > (UINT64_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

auto numbers(const RunningVersion& v) {
    return std::tie(v.major, v.minor, v.patch);
}

} // namespace

bool operator<(const RunningVersion& a, const RunningVersion& b) {
    // The numbers are compared as a tuple: major, then minor, then patch. The full text breaks
    // ties, so "1.2.3" sorts before "v1.2.3".
    if (numbers(a) != numbers(b))
        return numbers(a) < numbers(b);
    return a.text < b.text;
}

std::string_view category_name(NewsCategory category) {
    switch (category) {
    case NewsCategory::security:
        return "security";
    case NewsCategory::upgrade:
        return "upgrade";
    case NewsCategory::feature:
        return "feature";
    case NewsCategory::news:
        break;
    }
    return "news";
}

std::optional<Version> parse_version(std::string_view text) {
    auto found = patterns().version.search(text);
    if (!found)
        return std::nullopt;
    Version version;
    version.major = read_number(found->groups[0]);
    version.minor = read_number(found->groups[1]);
    version.patch = read_number(found->groups[2]);
    if (auto pre = found->groups[3]) {
        // Drops the leading '-' the group captures, so "-rc.1" is stored as "rc.1".
        auto rest = pre->substr(std::min(pre->find_first_not_of('-'), pre->size()));
        version.pre = std::string(rest);
    }
    return version;
}

std::optional<RunningVersion> parse_running_version(std::string_view text) {
    auto version = parse_version(text);
    if (!version)
        return std::nullopt;
    // Keeps the whole input text next to the numbers, and that text also takes part in the
    // ordering.
    return RunningVersion{version->major, version->minor, version->patch, std::string(text)};
}

std::optional<std::string> normalize_version(std::string_view text) {
    auto version = parse_version(text);
    if (!version)
        return std::nullopt;
    return std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
           std::to_string(version->patch);
}

bool is_prerelease(const Version& version) {
    if (!version.pre)
        return false;
    // Markers are matched as case-insensitive substrings, so "RC1" and "beta.2" count as
    // prereleases while "hotfix" does not.
    auto lower = ascii_lower(*version.pre);
    for (std::string_view marker : {"alpha", "beta", "rc", "pre", "dev", "snapshot"})
        if (lower.find(marker) != std::string::npos)
            return true;
    return false;
}

std::optional<RunningVersion> match_running_version(const Version& item,
                                                    const std::vector<RunningVersion>& running) {
    const RunningVersion* base = nullptr;
    // The first running entry with the same major is used, even if it is not the greatest. With
    // running [1.28.1, 1.29.0] and item 1.29.2, the base is 1.28.1.
    for (const auto& candidate : running) {
        if (candidate.major == item.major) {
            base = &candidate;
            break;
        }
    }
    if (!base) {
        // Fallback: the greatest running version of the previous major. With item 2.0.0 and
        // running [1.5.0, 1.9.2], the base is 1.9.2.
        for (const auto& candidate : running)
            if (candidate.major + 1 == item.major && (!base || *base < candidate))
                base = &candidate;
    }
    if (!base)
        return std::nullopt;
    // The item must be strictly newer by its numbers. Equal numbers give none, and the prerelease
    // part is ignored here.
    if (std::tie(item.major, item.minor, item.patch) > numbers(*base))
        return *base;
    return std::nullopt;
}

NewsCategory classify_topic(std::string_view title, std::string_view summary) {
    std::string text;
    text.reserve(title.size() + 1 + summary.size());
    text.append(title);
    text.push_back('\n');
    text.append(summary);
    // The line feed keeps the last word of the title and the first word of the summary apart, so
    // word boundaries hold across the join.
    if (patterns().security.matches_anywhere(text))
        return NewsCategory::security;
    if (patterns().feature.matches_anywhere(text))
        return NewsCategory::feature;
    return NewsCategory::news;
}

void merge_component(std::vector<NewsComponent>& components, NewsComponent sighting) {
    for (auto& component : components) {
        // A sighting merges only when both its name and place are equal. Only its new versions are
        // added, in their order; its keys are not merged.
        if (component.name != sighting.name || component.place != sighting.place)
            continue;
        for (auto& version : sighting.versions)
            if (std::find(component.versions.begin(), component.versions.end(), version) ==
                component.versions.end())
                component.versions.push_back(std::move(version));
        return;
    }
    components.push_back(std::move(sighting));
}

std::vector<std::string> components_longest_first(std::vector<std::string> names) {
    // A stable sort keeps names of equal byte length in their given order.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
    return names;
}

// Combines all three fields that the equality operator compares, so equal keys hash equal.
std::size_t DuplicateKeyHash::operator()(const DuplicateKey& key) const {
    std::size_t h = std::hash<std::string>()(key.component);
    h ^= (static_cast<std::size_t>(key.category) + 0x9e3779b9 + (h << 6) + (h >> 2));
    return h ^ (key.same_minor_line ? 0x51ed27 : 0);
}

} // namespace velor::news
