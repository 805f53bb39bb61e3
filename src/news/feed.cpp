/*
 * Turns a fetched feed body into stored news items. parse_feed looks past a byte order mark and
 * leading white space: a '{' selects the JSON Feed reader, anything else the XML reader for Atom
 * and for RSS rooted at rss or RDF. Both readers yield FeedEntry values, and each date goes
 * through parse_feed_date, which tries RFC 3339 before its own RFC 2822 reader. parse_feed_items
 * reduces entries to StoredItem values, sorts them newest first and cuts them to
 * max_items_per_source.
 */
#include "news/feed.hpp"

#include <array>
#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/json_read.hpp"
#include "preferences/rules.hpp"

namespace velor::news {

namespace {

using common::Failure;
using common::UtcTime;

// ---- dates --------------------------------------------------------------------------------

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Days from 1970-01-01 to a proleptic Gregorian date, m in 1 to 12. January and February count
    // in the previous year so a leap day ends the shifted year. Trace for 1970-01-01: y 1969, era
    // 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years, so each era spans 400
    // whole years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Months run from March as 0 to February as 11; (153 × that + 2) / 5 is the shifted-year day
    // the month starts on, e.g. 306 for January.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) {
    // 1900 is not a leap year, 2000 is.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m outside 1 to 12 would index past the table; month_number yields only that range.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Splits at white space and commas; "Tue, 10 Jun 2003 04:00:00 GMT" gives six words.
std::vector<std::string> date_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        // Runs of separators yield no empty words; colons stay inside words.
        if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

// Only ASCII digits, no sign; with at most four digits the value cannot overflow.
std::optional<unsigned> read_number(std::string_view word, std::size_t min_digits,
                                    std::size_t max_digits) {
    if (word.size() < min_digits || word.size() > max_digits)
        return std::nullopt;
    unsigned value = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Only the first three letters count, ignoring case, so "Jun", "June" and "JUNE" all give 6.
std::optional<unsigned> month_number(std::string_view word) {
    static constexpr std::array<std::string_view, 12> names{
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    auto lower = preferences::ascii_lower(word);
    if (lower.size() < 3)
        return std::nullopt;
    for (unsigned i = 0; i < names.size(); ++i)
        if (lower.compare(0, 3, names[i]) == 0)
            return i + 1;
    return std::nullopt;
}

// Offset east of UTC in seconds.
std::optional<std::int64_t> zone_offset(std::string_view word) {
    // "-0530" gives −(5 × 3600 + 30 × 60) = −19800; other words must be a listed zone name,
    // ignoring case, else nullopt.
    if ((word.size() == 5) && (word[0] == '+' || word[0] == '-')) {
        auto hours = read_number(word.substr(1, 2), 2, 2);
        auto minutes = read_number(word.substr(3, 2), 2, 2);
        if (!hours || !minutes || *minutes > 59)
            return std::nullopt;
        std::int64_t offset = *hours * 3600 + *minutes * 60;
        return word[0] == '-' ? -offset : offset;
    }
    static constexpr std::array<std::pair<std::string_view, int>, 12> zones{{
        {"gmt", 0},
        {"ut", 0},
        {"utc", 0},
        {"z", 0},
        {"est", -5},
        {"edt", -4},
        {"cst", -6},
        {"cdt", -5},
        {"mst", -7},
        {"mdt", -6},
        {"pst", -8},
        {"pdt", -7},
    }};
    auto lower = preferences::ascii_lower(word);
    for (const auto& [name, hours] : zones)
        if (lower == name)
            return std::int64_t{hours} * 3600;
    return std::nullopt;
}

// Reads "[day name] day month year hh:mm[:ss] [zone]"; a first word starting with a letter is
// skipped, words after the zone are ignored and a missing zone means UTC.
std::optional<UtcTime> parse_rfc2822(std::string_view text) {
    auto words = date_words(text);
    std::size_t at = 0;
    if (at < words.size() && !words[at].empty() &&
        std::isalpha(static_cast<unsigned char>(words[at][0])))
        ++at; // the day name
    if (words.size() < at + 4)
        return std::nullopt;
    auto day = read_number(words[at], 1, 2);
    auto month = month_number(words[at + 1]);
    auto year = read_number(words[at + 2], 2, 4);
    if (!day || !month || !year)
        return std::nullopt;
    std::int64_t full_year = *year;
    // Only a two-digit year widens: "03" gives 2003, "99" gives 1999, "103" stays 103.
    if (words[at + 2].size() == 2)
        full_year += full_year < 50 ? 2000 : 1900;
    // The leap-aware check makes "29 Feb 2023" fail.
    if (*day < 1 || *day > days_in_month(full_year, *month))
        return std::nullopt;
    const std::string& clock = words[at + 3];
    std::array<unsigned, 3> hms{0, 0, 0};
    std::size_t part = 0;
    std::size_t start = 0;
    // More than three parts, an empty part as in "04::00", or three digits fails; seconds default
    // to 0.
    for (std::size_t i = 0; i <= clock.size(); ++i) {
        if (i == clock.size() || clock[i] == ':') {
            if (part >= 3)
                return std::nullopt;
            auto value = read_number(std::string_view(clock).substr(start, i - start), 1, 2);
            if (!value)
                return std::nullopt;
            hms[part++] = *value;
            start = i + 1;
        }
    }
    if (part < 2 || hms[0] > 23 || hms[1] > 59 || hms[2] > 59)
        return std::nullopt;
    std::int64_t offset = 0;
    if (words.size() > at + 4) {
        auto zone = zone_offset(words[at + 4]);
        if (!zone)
            return std::nullopt;
        offset = *zone;
    }
    // The offset is subtracted: "10 Jun 2003 04:00 +0200" gives 02:00 UTC.
    std::int64_t seconds = days_from_civil(full_year, *month, *day) * 86400 + hms[0] * 3600 +
                           hms[1] * 60 + hms[2] - offset;
    return UtcTime{seconds, 0};
}

// ---- XML ----------------------------------------------------------------------------------

std::string_view local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// An empty node, which tests false, when no element child matches.
pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
    for (auto child : parent.children())
        if (child.type() == pugi::node_element && local_name(child) == name)
            return child;
    return {};
}

// The element's content as written: character data as it is, child elements as markup.
std::string inner_text(const pugi::xml_node& node) {
    std::string out;
    // Comments and processing instructions add nothing; character data arrives with entities
    // resolved, and elements are printed raw, so XHTML content reaches html_to_text as markup.
    for (auto child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            out += child.value();
        } else if (child.type() == pugi::node_element) {
            std::ostringstream markup;
            child.print(markup, "", pugi::format_raw);
            out += markup.str();
        }
    }
    return out;
}

// An absent element gives nullopt, an empty one an empty string.
std::optional<std::string> optional_text(const pugi::xml_node& parent, std::string_view name) {
    auto node = child_named(parent, name);
    if (!node)
        return std::nullopt;
    return inner_text(node);
}

std::optional<UtcTime> date_of(const pugi::xml_node& parent,
                               std::initializer_list<std::string_view> names) {
    // A present but unparsable date falls through to the next name.
    for (auto name : names)
        if (auto text = optional_text(parent, name))
            if (auto parsed = parse_feed_date(*text))
                return parsed;
    return std::nullopt;
}

std::string trimmed(std::string text) {
    auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

void fill_missing_id(FeedEntry& entry) {
    if (!entry.id.empty())
        return;
    entry.id = (entry.links.empty() ? std::string() : entry.links.front()) + "\n" +
               entry.title.value_or("");
}

FeedEntry atom_entry(const pugi::xml_node& node) {
    FeedEntry entry;
    entry.id = trimmed(optional_text(node, "id").value_or(""));
    entry.title = optional_text(node, "title");
    entry.summary = optional_text(node, "summary");
    entry.content = optional_text(node, "content");
    // Every link's href is collected, whatever its rel.
    for (auto child : node.children())
        if (child.type() == pugi::node_element && local_name(child) == "link")
            if (auto href = child.attribute("href"))
                entry.links.emplace_back(trimmed(href.value()));
    entry.published = date_of(node, {"published", "issued"});
    entry.updated = date_of(node, {"updated", "modified"});
    fill_missing_id(entry);
    return entry;
}

FeedEntry rss_entry(const pugi::xml_node& node) {
    FeedEntry entry;
    entry.id = trimmed(optional_text(node, "guid").value_or(""));
    entry.title = optional_text(node, "title");
    entry.summary = optional_text(node, "description");
    entry.content = optional_text(node, "encoded");
    for (auto child : node.children()) {
        if (child.type() != pugi::node_element || local_name(child) != "link")
            continue;
        // An Atom-style link gives its href, a plain RSS link its text.
        if (auto href = child.attribute("href"))
            entry.links.emplace_back(trimmed(href.value()));
        else
            entry.links.emplace_back(trimmed(inner_text(child)));
    }
    entry.published = date_of(node, {"pubDate", "date", "published"});
    entry.updated = date_of(node, {"updated", "modified"});
    fill_missing_id(entry);
    return entry;
}

common::Outcome<std::vector<FeedEntry>> parse_xml(std::string_view body) {
    pugi::xml_document document;
    // A document type declaration (RSS 0.91 carries one) is read past and not kept; the reader
    // knows only XML's own entities, so those it declares are never expanded.
    auto parsed = document.load_buffer(body.data(), body.size(), pugi::parse_default);
    // A failure reports the parser's description and byte offset.
    if (!parsed)
        return Failure{std::string(parsed.description()) + " at offset " +
                       std::to_string(parsed.offset)};
    auto root = document.document_element();
    std::vector<FeedEntry> entries;
    auto name = local_name(root);
    // Atom entries are direct children of feed; any other root fails naming it.
    if (name == "feed") {
        for (auto child : root.children())
            if (child.type() == pugi::node_element && local_name(child) == "entry")
                entries.push_back(atom_entry(child));
    } else if (name == "rss" || name == "RDF") {
        auto channel = name == "rss" ? child_named(root, "channel") : root;
        if (!channel)
            return Failure{"an RSS document without a channel"};
        // RSS 1.0 keeps its items beside the channel, RSS 2.0 inside it.
        for (auto child : channel.children())
            if (child.type() == pugi::node_element && local_name(child) == "item")
                entries.push_back(rss_entry(child));
    } else {
        return Failure{"unknown document element <" + std::string(root.name()) + ">"};
    }
    return entries;
}

// ---- JSON Feed ----------------------------------------------------------------------------

std::optional<std::string> json_text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

common::Outcome<std::vector<FeedEntry>> parse_json_feed(std::string_view body) {
    // The body must be one JSON value, nothing after it, nested at most 64 deep.
    auto parsed = common::read_json(body, {.allow_trailing_text = false, .max_depth = 64});
    if (!parsed.ok())
        return Failure{parsed.reason()};
    const auto& feed = *parsed;
    auto version = feed.is_object() ? json_text(feed, "version") : std::nullopt;
    if (!version || !version->starts_with("https://jsonfeed.org/version/"))
        return Failure{"a JSON document that is no JSON Feed"};
    std::vector<FeedEntry> entries;
    auto items = feed.find("items");
    if (items == feed.end() || !items->is_array())
        return Failure{"a JSON Feed without items"};
    for (const auto& item : *items) {
        if (!item.is_object())
            continue;
        FeedEntry entry;
        if (auto id = item.find("id"); id != item.end()) {
            if (id->is_string())
                entry.id = id->get<std::string>();
            else if (id->is_number())
                entry.id = id->dump();
        }
        entry.title = json_text(item, "title");
        entry.summary = json_text(item, "summary");
        entry.content = json_text(item, "content_html");
        // content_html wins over content_text; an unparsable date is left unset.
        if (!entry.content)
            entry.content = json_text(item, "content_text");
        for (const char* key : {"url", "external_url"})
            if (auto link = json_text(item, key))
                entry.links.push_back(*link);
        if (auto date = json_text(item, "date_published"))
            entry.published = parse_feed_date(*date);
        if (auto date = json_text(item, "date_modified"))
            entry.updated = parse_feed_date(*date);
        fill_missing_id(entry);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string_view without_bom_and_space(std::string_view body) {
    // Drops a UTF-8 byte order mark; a body of only that and white space gives an empty view.
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    auto first = body.find_first_not_of(" \t\r\n");
    return first == std::string_view::npos ? std::string_view() : body.substr(first);
}

std::optional<std::string> first_https_link(const std::vector<std::string>& links) {
    for (const auto& link : links)
        if (link.size() >= 8 && link.starts_with("https://"))
            return link;
    return std::nullopt;
}

} // namespace

std::optional<UtcTime> parse_feed_date(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
        return std::nullopt;
    auto end = text.find_last_not_of(" \t\r\n");
    auto word = text.substr(start, end - start + 1);
    // Trimmed text that is not RFC 3339 goes to the RFC 2822 reader.
    if (auto rfc3339 = common::parse_rfc3339(word); rfc3339.ok())
        return *rfc3339;
    return parse_rfc2822(word);
}

common::Outcome<std::vector<FeedEntry>> parse_feed(std::string_view body) {
    auto content = without_bom_and_space(body);
    if (content.empty())
        return Failure{"the document is empty"};
    // The JSON reader gets the trimmed view, the XML reader the body as received.
    if (content.front() == '{')
        return parse_json_feed(content);
    return parse_xml(body);
}

common::Outcome<std::vector<StoredItem>> parse_feed_items(std::string_view source_id,
                                                          std::string_view body) {
    auto entries = parse_feed(body);
    if (!entries.ok())
        return Failure{"not a feed: " + entries.reason()};
    std::vector<StoredItem> items;
    for (const auto& entry : *entries) {
        StoredItem item;
        item.title = html_to_text(entry.title.value_or(""), title_chars);
        // Entries whose title is empty after html_to_text are dropped.
        if (item.title.empty())
            continue;
        const auto& summary = entry.summary ? entry.summary : entry.content;
        item.summary = html_to_text(summary.value_or(""), summary_chars);
        item.link = first_https_link(entry.links);
        item.id = news_item_id(source_id, entry.id);
        // published falls back to updated; undated items get no published time.
        if (auto when = entry.published ? entry.published : entry.updated)
            item.published = common::format_rfc3339(*when, common::FractionDigits::grouped,
                                                    common::UtcSuffix::offset);
        items.push_back(std::move(item));
    }
    sort_newest_first(items, [](const StoredItem& item) -> const std::optional<std::string>& {
        return item.published;
    });
    // The cut follows the sort, so the newest items stay.
    if (items.size() > max_items_per_source)
        items.resize(max_items_per_source);
    return items;
}

} // namespace velor::news
