/*
 * Turns feed markup into bounded plain text and derives what a cached item needs: an identifier
 * from the source and entry ids, a place in newest-first order and an age in days. html_to_text
 * runs three passes in a fixed order: tags are removed, the entity table is decoded, then white
 * space is collapsed and the text cut. is_news_item_id accepts exactly the 24-digit shape that
 * news_item_id produces.
 */
#include "news/item.hpp"

#include <array>
#include <utility>

#include "account/rules.hpp"
#include "account/state.hpp"
#include "common/hex.hpp"
#include "common/rfc3339.hpp"
#include "common/sha256.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace velor::news {

namespace {

// Each complete "<...>" span becomes one space, so "a<b>c" reads "a c". A '<' with no later '>'
// stays as text, together with everything after it.
std::string remove_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto open = text.find('<', at);
        if (open == std::string_view::npos)
            break;
        auto close = text.find('>', open + 1);
        if (close == std::string_view::npos)
            break; // no later '<' can close either
        out.append(text.substr(at, open - at));
        out.push_back(' ');
        at = close + 1;
    }
    out.append(text.substr(at));
    return out;
}

// Scans left to right and never rescans replaced text. `at` stays 0 only when nothing was found,
// and then the text is left untouched without a copy.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (auto found = text.find(from); found != std::string::npos; found = text.find(from, at)) {
        out.append(text, at, found - at);
        out.append(to);
        at = found + from.size();
    }
    if (at == 0)
        return;
    out.append(text, at);
    text = std::move(out);
}

// "&amp;" is decoded last, so "&amp;lt;" becomes "&lt;" and not "<"; escaped markup therefore
// stays visible.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> entities{{
    {"&nbsp;", " "},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&#x27;", "'"},
    {"&amp;", "&"},
}};

// Trims and collapses runs of Unicode white space, then cuts to `max_chars` characters.
std::string collapse_and_cut(std::string_view text, std::size_t max_chars) {
    // Trimming happens before counting, so leading and trailing white space never uses up any of
    // the max_chars budget.
    std::u32string scalars = common::to_scalars(account::trim_white_space(text));
    std::string out;
    out.reserve(scalars.size());
    std::size_t count = 0;
    bool in_space = false;
    for (char32_t c : scalars) {
        bool space = common::is_white_space(c);
        if (space && in_space)
            continue;
        in_space = space;
        // The limit is tested only when another character is about to be written, so a text of
        // exactly max_chars characters gets no ellipsis. With a limit of 3, "abcd" gives "abc…".
        if (count == max_chars)
            return out + "\u2026";
        common::append_utf8(out, space ? U' ' : c);
        ++count;
    }
    return out;
}

} // namespace

std::string html_to_text(std::string_view text, std::size_t max_chars) {
    std::string cleaned = remove_tags(common::decode_utf8_lossy(text));
    for (const auto& [entity, replacement] : entities)
        replace_all(cleaned, entity, replacement);
    return collapse_and_cut(cleaned, max_chars);
}

std::string news_item_id(std::string_view source_id, std::string_view entry_id) {
    std::string input;
    input.reserve(source_id.size() + 1 + entry_id.size());
    input.append(source_id);
    input.push_back('\n');
    input.append(entry_id);
    auto digest = common::sha256(input);
    // The first 12 digest bytes give the 24 hexadecimal digits that is_news_item_id checks for.
    return common::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 12));
}

bool insert_newest_first(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // When a text is missing, `a` goes first only if it is present and `b` is absent. Two absent
    // texts compare equal, so a stable sort keeps their order.
    if (!a || !b)
        return a.has_value() && !b.has_value();
    // For texts in one fixed UTC form, byte order is also time order.
    return *a > *b; // byte order; a prefix is smaller than the longer text
}

std::uint64_t unix_now_secs(const runtime::Clock& clock) {
    return account::unix_now_secs(clock);
}

std::optional<std::uint64_t> age_in_days(const std::optional<std::string>& published,
                                         std::uint64_t now_secs) {
    if (!published)
        return std::nullopt;
    auto instant = common::parse_rfc3339(*published);
    // A negative seconds count is an instant before 1970, so no age is given.
    if (!instant.ok() || instant->seconds < 0)
        return std::nullopt;
    auto then = static_cast<std::uint64_t>(instant->seconds);
    // A future instant gives 0. With now at 200000 and then at 100000, the result is 100000 /
    // 86400 = 1 day.
    return now_secs > then ? (now_secs - then) / 86400 : 0;
}

bool is_news_item_id(std::string_view text) {
    if (text.size() != 24)
        return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

} // namespace velor::news
