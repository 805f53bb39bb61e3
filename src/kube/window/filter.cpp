/*
 * Turns a filter text into terms and tests rows against them. FilterScanner splits the text into
 * words on Unicode white space, parse_filter_term sorts each word into a name text, a label
 * comparison or a path comparison, and term_matches tests one term against a FilterSubject, which
 * pairs a row with its object. Pattern terms wrap a PCRE2 expression compiled once and shared by
 * every copy of the FilterPattern, searched in both the row's name and its namespace.
 */
#include "kube/window/filter.hpp"

#include <limits>

// Must be defined before pcre2.h is included to select the 8-bit (UTF-8) functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace velor::kube::window {

using common::JsonView;

// Owns the compiled expression; copies are deleted so only the shared_ptr's last owner frees it,
// exactly once.
struct FilterPattern::Code {
    explicit Code(pcre2_code* code) : code(code) {}
    ~Code() { pcre2_code_free(code); }
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    pcre2_code* code;
};

std::optional<FilterPattern> FilterPattern::compile(std::string_view expression,
                                                    bool case_sensitive) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UTF reads pattern and subjects as UTF-8; UCP makes classes such as \w and \d follow Unicode
    // properties.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (!case_sensitive)
        options |= PCRE2_CASELESS;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()),
                                     expression.size(), options, &error, &offset, nullptr);
    // The error code and offset are dropped: any invalid expression just yields none.
    if (code == nullptr)
        return std::nullopt;
    // Without JIT support the interpreter runs the same expression.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return FilterPattern(std::make_shared<const Code>(code));
}

bool FilterPattern::search(std::string_view text) const {
    // Match data is made per search, sized from the pattern; if it cannot be allocated the search
    // reports no match.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
    if (data == nullptr)
        return false;
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                         data, nullptr);
    pcre2_match_data_free(data);
    // Negative codes cover both no match and run-time errors; 0 still means a match.
    return rc >= 0;
}

namespace {

// Case-insensitive texts are lower-cased here so they can be searched in the row's cached
// lower-cased name.
TextTerm text_term(std::string word, bool case_sensitive) {
    if (case_sensitive)
        return TextTerm{std::move(word), true};
    return TextTerm{common::to_lower(word), false};
}

// Splits on every dot and keeps empty pieces: "spec..x" gives "spec", "", "x", and a trailing dot
// gives an empty last segment.
std::vector<std::string> split_segments(std::string_view key) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        auto dot = key.find('.', start);
        segments.emplace_back(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos)
            return segments;
        start = dot + 1;
    }
}

// Accepts an optional leading '+' and decimal digits only, so "+3" is 3 while "-1" or "" is none.
// The bound check rejects a digit before value * 10 + digit could overflow.
std::optional<std::size_t> array_index(std::string_view segment) {
    if (!segment.empty() && segment.front() == '+')
        segment.remove_prefix(1);
    if (segment.empty())
        return std::nullopt;
    std::size_t value = 0;
    for (char c : segment) {
        if (c < '0' || c > '9')
            return std::nullopt;
        std::size_t digit = static_cast<std::size_t>(c - '0');
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Objects are stepped into by key, arrays by index; reaching a scalar or a missing member before
// the last segment gives an empty view.
JsonView walk_path(JsonView object, const std::vector<std::string>& segments) {
    JsonView at = object;
    for (const auto& segment : segments) {
        if (at.is_object()) {
            at = at.find(segment);
        } else if (at.is_array()) {
            auto index = array_index(segment);
            at = index ? at.at(*index) : JsonView();
        } else {
            return {};
        }
        if (!at)
            return {};
    }
    return at;
}

bool label_equals(JsonView object, const LabelTerm& term) {
    // The label key is one path step, so a key with dots, such as "app.kubernetes.io/name", is
    // looked up whole.
    return object.find_path({"metadata", "labels", term.key}).equals(term.value);
}

bool path_equals(JsonView object, const PathTerm& term) {
    JsonView value = walk_path(object, term.segments);
    // A missing or null field never equals, so with "!=" it matches.
    if (!value || value.is_null())
        return false;
    // Compared by text form, so "replicas=3" matches the number 3 and "paused=true" the boolean.
    return text_of_json(value) == term.value;
}

} // namespace

FilterScanner::FilterScanner(std::string_view filter) : scalars_(common::to_scalars(filter)) {}

std::optional<std::string> FilterScanner::next_word() {
    // Skips leading white space, then gathers scalars up to the next white space and encodes them
    // back to UTF-8.
    while (at_ < scalars_.size() && common::is_white_space(scalars_[at_]))
        ++at_;
    std::string word;
    while (at_ < scalars_.size() && !common::is_white_space(scalars_[at_]))
        common::append_utf8(word, scalars_[at_++]);
    if (word.empty())
        return std::nullopt;
    return word;
}

std::optional<FilterTerm> parse_filter_term(FilterScanner& scanner, bool case_sensitive) {
    auto word = scanner.next_word();
    if (!word)
        return std::nullopt;
    // A word starting with '=' or '!' stays a name text, as does "a!b", where the '!' is not
    // followed by '='. Only the first operator splits: "a=b=c" compares key "a" with value "b=c".
    auto op = word->find_first_of("=!");
    if (op == std::string::npos || op == 0)
        return text_term(std::move(*word), case_sensitive);
    std::string key = word->substr(0, op);
    bool negate = false;
    std::string value;
    if (word->compare(op, 2, "!=") == 0) {
        negate = true;
        value = word->substr(op + 2);
    } else if ((*word)[op] == '=') {
        value = word->substr(op + 1);
    } else {
        return text_term(std::move(*word), case_sensitive);
    }
    // Keys under metadata, spec or status walk the object by path; any other key names a label.
    if (key.starts_with("metadata.") || key.starts_with("spec.") || key.starts_with("status."))
        return PathTerm{split_segments(key), std::move(value), negate};
    return LabelTerm{std::move(key), std::move(value), negate};
}

std::vector<FilterTerm> parse_filter_terms(std::string_view filter, bool case_sensitive) {
    std::vector<FilterTerm> terms;
    FilterScanner scanner(filter);
    // A term is none only when no word is left, so this reads the whole text.
    while (auto term = parse_filter_term(scanner, case_sensitive))
        terms.push_back(std::move(*term));
    return terms;
}

// Booleans become "true" or "false", strings are taken as they are, numbers go through number_text
// and objects become "[object Object]". Arrays join their elements' texts with commas, nested ones
// included: [1, "a", [true]] gives "1,a,true".
std::string text_of_json(JsonView value) {
    if (auto flag = value.boolean())
        return *flag ? "true" : "false";
    if (auto text = value.string())
        return std::string(*text);
    if (value.is_number())
        return number_text(value);
    if (value.is_object())
        return "[object Object]";
    std::string out;
    bool first = true;
    for (auto element : value.elements()) {
        if (!first)
            out += ',';
        first = false;
        out += text_of_json(element);
    }
    return out; // an array's elements; "" for null or none
}

const std::string& FilterSubject::lower_name() const {
    // Lower-cased on first use and kept, which is why the cache is mutable behind a const method.
    if (!lower_name_)
        lower_name_ = common::to_lower(row_.name);
    return *lower_name_;
}

bool term_matches(const FilterTerm& term, const FilterSubject& subject) {
    if (const auto* text = std::get_if<TextTerm>(&term)) {
        const std::string& name = text->case_sensitive ? subject.row().name : subject.lower_name();
        return name.find(text->text) != std::string::npos;
    }
    if (const auto* label = std::get_if<LabelTerm>(&term))
        return label_equals(subject.object(), *label) != label->negate;
    if (const auto* path = std::get_if<PathTerm>(&term))
        return path_equals(subject.object(), *path) != path->negate;
    // The only remaining alternative; it matches when either the name or the namespace contains a
    // match.
    const auto& pattern = std::get<PatternTerm>(term).pattern;
    return pattern.search(subject.row().name) || pattern.search(subject.row().namespace_name);
}

} // namespace velor::kube::window
