// News items: the cached record of one feed entry, the text clean-up applied to every text a
// feed brings, the item identifier, the newest-first order and the item's age.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"

namespace velor::news {

inline constexpr std::size_t title_chars = 200;
inline constexpr std::size_t summary_chars = 400;

// One cached news item, as the feed reading makes it and cache.json keeps it.
struct StoredItem {
    std::string id;                       // 24 lower-case hexadecimal digits
    std::string title;                    // plain text, never empty
    std::optional<std::string> link;      // an https address
    std::optional<std::string> published; // RFC 3339 in UTC, "+00:00"
    std::string summary;                  // plain text, may be empty
    bool operator==(const StoredItem&) const = default;
};

// Markup to plain text: tags become spaces, seven entities are decoded (after the tags, "&amp;"
// last, so escaped markup stays visible), white space is trimmed and collapsed, and a text
// longer than `max_chars` characters is cut with an ellipsis. Bytes that are not UTF-8 become
// U+FFFD first.
std::string html_to_text(std::string_view text, std::size_t max_chars);

// SHA-256 of the source id, a line feed and the entry identifier; the first 12 bytes in hex.
std::string news_item_id(std::string_view source_id, std::string_view entry_id);

// The newest-first order on optional published texts: present texts in descending byte order
// (a prefix before the longer text), absent ones last. True when `a` goes before `b`.
bool insert_newest_first(const std::optional<std::string>& a, const std::optional<std::string>& b);

// Puts records in newest-first order by `published_of(record)`, keeping the order of equals.
template <class T, class Key> void sort_newest_first(std::vector<T>& records, Key published_of) {
    std::stable_sort(records.begin(), records.end(), [&](const T& a, const T& b) {
        return insert_newest_first(published_of(a), published_of(b));
    });
}

// The wall clock as whole seconds since 1970; 0 before 1970.
std::uint64_t unix_now_secs(const runtime::Clock& clock);

// Whole days from the published instant to now (0 for the future); none when the text is
// absent, is no RFC 3339 timestamp with an offset, or lies before 1970.
std::optional<std::uint64_t> age_in_days(const std::optional<std::string>& published,
                                         std::uint64_t now_secs);

// True for exactly 24 ASCII hexadecimal digits, either case.
bool is_news_item_id(std::string_view text);

} // namespace velor::news
