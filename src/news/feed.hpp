// Feed reading: RSS (2.0, and 1.0), Atom 1.0 and JSON Feed 1.x bodies, told apart by their
// content, to the cached items of one source: at most 200, newest first. A document type
// declaration is read past: no entity it declares is ever expanded or fetched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.hpp"
#include "common/rfc3339.hpp"
#include "news/item.hpp"

namespace velor::news {

inline constexpr std::size_t max_items_per_source = 200;

// One entry as the parser reads it, before the item rules apply.
struct FeedEntry {
    std::string id; // the feed's identifier, or one made from the link and title
    std::optional<std::string> title;
    std::optional<std::string> summary;
    std::optional<std::string> content;
    std::vector<std::string> links; // addresses in document order
    std::optional<common::UtcTime> published;
    std::optional<common::UtcTime> updated;
};

// The entries of a feed body, or the parser's description of why it is not a feed.
common::Outcome<std::vector<FeedEntry>> parse_feed(std::string_view body);

// The items of a body, or the failure text "not a feed: <description>".
common::Outcome<std::vector<StoredItem>> parse_feed_items(std::string_view source_id,
                                                          std::string_view body);

// An RFC 822/2822 date as RSS writes it ("Tue, 10 Jun 2003 04:00:00 GMT", "+0200", "EST"),
// or an RFC 3339 one; none for anything else.
std::optional<common::UtcTime> parse_feed_date(std::string_view text);

} // namespace velor::news
