// The filter of resource windows: plain terms (name texts, label and path comparisons) and
// the one regular expression of the expression mode, and how a row is tested against them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/compact_json.hpp"
#include "kube/window/records.hpp"

namespace velor::kube::window {

// A compiled regular expression (PCRE2, Unicode rules), searched unanchored.
class FilterPattern {
public:
    // None when the expression does not compile.
    static std::optional<FilterPattern> compile(std::string_view expression, bool case_sensitive);
    // True when it matches somewhere in `text`; a search that fails at run time is no match.
    bool search(std::string_view text) const;

private:
    struct Code;
    explicit FilterPattern(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::shared_ptr<const Code> code_;
};

struct TextTerm {
    std::string text; // lower-cased unless case-sensitive
    bool case_sensitive = false;
};
struct LabelTerm {
    std::string key;
    std::string value;
    bool negate = false;
};
struct PathTerm {
    std::vector<std::string> segments;
    std::string value;
    bool negate = false;
};
struct PatternTerm {
    FilterPattern pattern;
};

using FilterTerm = std::variant<TextTerm, LabelTerm, PathTerm, PatternTerm>;

// The words of a filter text, separated by runs of Unicode white space.
class FilterScanner {
public:
    explicit FilterScanner(std::string_view filter);
    std::optional<std::string> next_word();

private:
    std::u32string scalars_;
    std::size_t at_ = 0;
};

// Reads the next plain-mode term of a filter; none at the end.
std::optional<FilterTerm> parse_filter_term(FilterScanner& scanner, bool case_sensitive);

// Every plain-mode term of a filter text.
std::vector<FilterTerm> parse_filter_terms(std::string_view filter, bool case_sensitive);

// The text form of a JSON value for path terms.
std::string text_of_json(common::JsonView value);

// A row with what the terms read of it; the lower-cased name is made once, when a term asks.
class FilterSubject {
public:
    FilterSubject(const WindowRow& row, common::JsonView object) : row_(row), object_(object) {}
    const WindowRow& row() const { return row_; }
    common::JsonView object() const { return object_; }
    const std::string& lower_name() const;

private:
    const WindowRow& row_;
    common::JsonView object_;
    mutable std::optional<std::string> lower_name_;
};

bool term_matches(const FilterTerm& term, const FilterSubject& subject);

} // namespace velor::kube::window
