/*
 * Computes a window's visible order from its rows. It counts every chip over all rows, keeps the
 * rows that pass the quick chip and the filter, and sorts them by the chosen column, with
 * namespace, name and uid breaking ties. It can then pin rows that need attention to the front.
 * The filter is compiled once per call into terms. A regular expression that does not compile
 * still yields an order: every chip-passing row in tie order, with the invalid flag set. Nothing
 * is kept between calls.
 */
#include "kube/window/view.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "kube/window/filter.hpp"

namespace velor::kube::window {

namespace {

// Trims by Unicode scalar rather than by byte, so white space that common::is_white_space accepts
// is removed from both ends even when it is not ASCII. The scalars in between are re-encoded
// unchanged.
std::string trim_white_space(std::string_view text) {
    auto scalars = common::to_scalars(text);
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && common::is_white_space(scalars[begin]))
        ++begin;
    while (end > begin && common::is_white_space(scalars[end - 1]))
        --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i)
        common::append_utf8(out, scalars[i]);
    return out;
}

// Pairs a row's sort value with its position in the rows span. The sort then moves these small
// entries, and the position still reaches the row for tie breaks and the final order.
struct Keyed {
    SortValue value;
    std::size_t position;
};

// The filter of one computation: plain terms, one pattern, or an expression that does not
// compile.
struct CompiledFilter {
    std::vector<FilterTerm> terms;
    bool invalid = false;
};

// Without regex mode the filter text becomes plain terms. In regex mode the trimmed text is
// compiled as a single pattern. Blank text after trimming gives no terms at all, and since all_of
// over no terms is true, every row then passes.
CompiledFilter compile_filter(const WindowView& view) {
    CompiledFilter filter;
    if (!view.regex) {
        filter.terms = parse_filter_terms(view.filter, view.case_sensitive);
        return filter;
    }
    auto expression = trim_white_space(view.filter);
    if (expression.empty())
        return filter;
    auto pattern = FilterPattern::compile(expression, view.case_sensitive);
    // A pattern that does not compile leaves terms empty and only sets invalid. The caller must
    // check invalid first, because empty terms would otherwise let every row pass.
    if (!pattern)
        filter.invalid = true;
    else
        filter.terms.push_back(PatternTerm{std::move(*pattern)});
    return filter;
}

// counts[0] is the number of rows and counts[c + 1] the number of rows matching chip c. For
// example, with two chips and three rows of which one matches the first chip, the result is {3, 1,
// 0}. Every row is counted, before any quick chip or filter narrows the view.
std::vector<std::uint32_t> count_chips(const WindowKind& kind,
                                       std::span<const WindowRow* const> rows,
                                       const ContextLookups& context) {
    const auto& chips = kind.chips();
    std::vector<std::uint32_t> counts(chips.size() + 1, 0);
    for (const WindowRow* row : rows) {
        ++counts[0];
        for (std::size_t c = 0; c < chips.size(); ++c)
            if (kind.chip_matches(chips[c], *row, context))
                ++counts[c + 1];
    }
    return counts;
}

// Orders two sort values; none when they are not comparable (none, or a number beside a
// text). A NaN sorts after every number, in either direction.
struct ValueOrder {
    std::strong_ordering order = std::strong_ordering::equal;
    bool fixed = false; // not reversed by the direction
};

// Numbers compare only with numbers and texts only with texts; a mixed pair or any other variant
// gives none. A NaN result is marked fixed so that desc cannot move it ahead: NaN against 3 gives
// greater in both directions.
std::optional<ValueOrder> compare_values(const SortValue& a, const SortValue& b) {
    if (const auto* da = std::get_if<double>(&a)) {
        const auto* db = std::get_if<double>(&b);
        if (!db)
            return std::nullopt;
        bool nan_a = std::isnan(*da);
        bool nan_b = std::isnan(*db);
        if (nan_a || nan_b) {
            auto order = nan_a == nan_b ? std::strong_ordering::equal
                         : nan_a        ? std::strong_ordering::greater
                                        : std::strong_ordering::less;
            return ValueOrder{order, true};
        }
        auto order = *da < *db   ? std::strong_ordering::less
                     : *da > *db ? std::strong_ordering::greater
                                 : std::strong_ordering::equal;
        return ValueOrder{order, false};
    }
    if (const auto* ta = std::get_if<std::string>(&a)) {
        const auto* tb = std::get_if<std::string>(&b);
        if (!tb)
            return std::nullopt;
        return ValueOrder{compare_text(*ta, *tb), false};
    }
    return std::nullopt;
}

// 0 <=> order turns less into greater and greater into less, and keeps equal as it is.
std::strong_ordering reversed(std::strong_ordering order) {
    return 0 <=> order;
}

} // namespace

// Each key is compared with compare_text. The uid as the last key makes rows with distinct uids
// never tie, so repeated sorts of the same rows give the same order.
std::strong_ordering compare_rows(const WindowRow& a, const WindowRow& b) {
    if (auto c = compare_text(a.namespace_name, b.namespace_name); c != 0)
        return c;
    if (auto c = compare_text(a.name, b.name); c != 0)
        return c;
    return compare_text(a.uid, b.uid);
}

// name and namespace sort as text and created as its own value. age is the negated created value,
// so ascending age is descending created. Any other column is left to the kind.
SortValue sort_value(const WindowKind& kind, std::string_view column, const WindowRow& row,
                     const ContextLookups& context) {
    if (column == "name")
        return row.name;
    if (column == "namespace")
        return row.namespace_name;
    if (column == "created")
        return row.created;
    if (column == "age")
        return -row.created;
    return kind.column_value(column, row, context);
}

ViewOrder apply_window_view(const WindowKind& kind, std::span<const WindowRow* const> rows,
                            std::span<const common::JsonView> objects,
                            const ContextLookups& context, const WindowView& view) {
    ViewOrder result;
    result.counts = count_chips(kind, rows, context);

    // A quick chip narrows the rows only when it is one of the kind's chips. An unknown value is
    // ignored, and every row passes this step.
    std::optional<std::string> row_chip;
    if (view.quick) {
        const auto& chips = kind.chips();
        if (std::find(chips.begin(), chips.end(), *view.quick) != chips.end())
            row_chip = *view.quick;
    }
    auto passes_chip = [&](const WindowRow& row) {
        return !row_chip || kind.chip_matches(*row_chip, row, context);
    };
    auto by_rows = [&](std::size_t a, std::size_t b) {
        return compare_rows(*rows[a], *rows[b]) < 0;
    };

    auto filter = compile_filter(view);
    // With an invalid filter, neither the filter nor the sort column applies. The chip-passing
    // rows come out in tie order, so rows are still shown while invalid is reported.
    if (filter.invalid) {
        result.invalid = true;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (passes_chip(*rows[i]))
                result.order.push_back(i);
        std::sort(result.order.begin(), result.order.end(), by_rows);
    } else {
        std::vector<Keyed> keyed;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!passes_chip(*rows[i]))
                continue;
            // objects[i] must belong to rows[i]; the subject lets each term test both the row and
            // its full object.
            FilterSubject subject(*rows[i], objects[i]);
            bool passes =
                std::all_of(filter.terms.begin(), filter.terms.end(),
                            [&](const auto& term) { return term_matches(term, subject); });
            if (passes)
                keyed.push_back({sort_value(kind, view.sort_column, *rows[i], context), i});
        }
        // Values that are not comparable, such as a missing value or a number beside a text, fall
        // back to the tie order, and so do equal values. desc reverses only orders that are not
        // fixed. With desc, the values 5 and 2 order as 5 then 2, but NaN and 2 still order as 2
        // then NaN.
        auto less = [&](const Keyed& a, const Keyed& b) {
            auto value = compare_values(a.value, b.value);
            if (!value)
                return compare_rows(*rows[a.position], *rows[b.position]) < 0;
            auto order = (view.desc && !value->fixed) ? reversed(value->order) : value->order;
            if (order != 0)
                return order < 0;
            return compare_rows(*rows[a.position], *rows[b.position]) < 0;
        };
        std::sort(keyed.begin(), keyed.end(), less);
        result.order.reserve(keyed.size());
        for (const auto& entry : keyed)
            result.order.push_back(entry.position);
    }

    // Pinning runs unless the quick chip is attention. stable_partition moves rows the kind marks
    // for attention to the front and keeps the sorted order within each part. For example, order
    // {4, 1, 7} with only row 7 needing attention becomes {7, 4, 1}, and attention is 1.
    if (view.pin && view.quick.value_or("") != "attention") {
        auto needs = [&](std::size_t i) { return kind.attention(*rows[i], context); };
        auto split = std::stable_partition(result.order.begin(), result.order.end(), needs);
        result.attention = static_cast<std::uint32_t>(split - result.order.begin());
    }
    return result;
}

} // namespace velor::kube::window
