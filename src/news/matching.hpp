// Reading versions out of texts, ordering them, matching an item's version against the versions
// running in a cluster, classing an item as security, feature or plain news, and merging the
// sightings of a cluster component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velor::news {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::optional<std::string> pre;
    bool operator==(const Version&) const = default;
};

struct RunningVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string text;
    bool operator==(const RunningVersion&) const = default;
};

// By the numbers, then by the text's bytes.
bool operator<(const RunningVersion& a, const RunningVersion& b);

enum class NewsCategory { security = 0, upgrade = 1, feature = 2, news = 3 };
std::string_view category_name(NewsCategory category);

struct NewsComponent {
    std::string name;
    std::vector<std::string> keys;
    std::vector<std::string> versions;
    std::string place;
    bool operator==(const NewsComponent&) const = default;
};

std::optional<Version> parse_version(std::string_view text);
std::optional<RunningVersion> parse_running_version(std::string_view text);
// "major.minor.patch" of the first version in the text.
std::optional<std::string> normalize_version(std::string_view text);
bool is_prerelease(const Version& version);

// The running version the item's version upgrades: the first of the same major line, else the
// greatest of the major line before; none when neither exists or the item is not newer.
std::optional<RunningVersion> match_running_version(const Version& item,
                                                    const std::vector<RunningVersion>& running);

NewsCategory classify_topic(std::string_view title, std::string_view summary);

// Adds a sighting: versions join a component of the same name and place, else it is appended.
void merge_component(std::vector<NewsComponent>& components, NewsComponent sighting);

// Longest names first (by bytes), equal lengths in their given order.
std::vector<std::string> components_longest_first(std::vector<std::string> names);

// Identifies cluster news records that announce the same kind of news for one component.
struct DuplicateKey {
    std::string component;
    NewsCategory category = NewsCategory::news;
    bool same_minor_line = false;
    bool operator==(const DuplicateKey&) const = default;
};

struct DuplicateKeyHash {
    std::size_t operator()(const DuplicateKey& key) const;
};

} // namespace velor::news
