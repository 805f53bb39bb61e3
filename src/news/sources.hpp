// The news sources: 18 built-in feeds followed by the user's own from the preferences, each
// with whether it comes from the built-in table and whether it may be read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "preferences/record.hpp"

namespace velor::news {

using preferences::NewsPreferences;
using preferences::NewsSource;

// The sites the built-in feeds live on; tests point them at a local server.
struct FeedSites {
    std::string code_hosting = "https://github.com";
    std::string kubernetes = "https://kubernetes.io";
    std::string cncf = "https://www.cncf.io";
};

struct ListedSource {
    NewsSource source;
    bool built_in = false;
    bool enabled = false;
};

// The built-in sources in table order, then the custom ones in the preferences' order. A
// built-in source is enabled unless its id is listed in `disabled` (exact text); custom ones
// always are. A custom source that reuses a built-in id is left out with a warning (the
// preferences refuse to save one).
std::vector<ListedSource> builtin_news_sources(const NewsPreferences& preferences,
                                               const FeedSites& sites = {});

bool is_builtin_source_id(std::string_view id);

} // namespace velor::news
