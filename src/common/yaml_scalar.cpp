/*
 * Resolves untagged plain YAML scalar texts to JSON values and, from the same rules, derives the
 * key text and the quoting decision that the reader and writer share. resolve_plain_scalar uses
 * the first character to choose which readings are tried. A fixed table of named texts comes
 * first. For texts starting with a sign or digit, underscores are dropped, then an integer with
 * base prefixes is tried, then a decimal float. needs_quotes reuses that resolution and adds
 * looser numeric and date checks.
 */
#include "common/yaml_scalar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>

namespace velor::common::yaml {

namespace {

using nlohmann::json;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Texts the Go decoder looks up before trying numbers.
struct Named {
    std::string_view text;
    json value;
};

// Built once on first call; lookup is an exact, case-sensitive comparison, so a mixed form such as
// "tRUE" is not found and stays a string.
const std::array<Named, 39>& named_scalars() {
    static const std::array<Named, 39> table = {{
        {"", nullptr},        {"~", nullptr},       {"null", nullptr},    {"Null", nullptr},
        {"NULL", nullptr},    {"y", true},          {"Y", true},          {"yes", true},
        {"Yes", true},        {"YES", true},        {"true", true},       {"True", true},
        {"TRUE", true},       {"on", true},         {"On", true},         {"ON", true},
        {"n", false},         {"N", false},         {"no", false},        {"No", false},
        {"NO", false},        {"false", false},     {"False", false},     {"FALSE", false},
        {"off", false},       {"Off", false},       {"OFF", false},       {".nan", NAN},
        {".NaN", NAN},        {".NAN", NAN},        {".inf", INFINITY},   {".Inf", INFINITY},
        {".INF", INFINITY},   {"+.inf", INFINITY},  {"+.Inf", INFINITY},  {"+.INF", INFINITY},
        {"-.inf", -INFINITY}, {"-.Inf", -INFINITY}, {"-.INF", -INFINITY},
    }};
    return table;
}

const json* find_named(std::string_view text) {
    for (const auto& entry : named_scalars()) {
        if (entry.text == text)
            return &entry.value;
    }
    return nullptr;
}

// The first character decides which readings are tried at all, as in the Go decoder.
enum class Hint { none, named, dot, number };

// Any other first character skips both the table and the numbers, so the text is a string at once.
// Names starting with n, y and so on only get the table lookup, so "nan" never becomes a float.
Hint hint_of(std::string_view text) {
    if (text.empty())
        return Hint::named;
    char c = text.front();
    if (c == '+' || c == '-' || is_digit(c))
        return Hint::number;
    if (c == '.')
        return Hint::dot;
    if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos)
        return Hint::named;
    return Hint::none;
}

enum class IntStatus { ok, syntax, range };

// Unsigned integer with Go's base-0 prefixes ("0x", "0o", "0b", leading "0" for octal).
IntStatus parse_prefixed_uint(std::string_view s, std::uint64_t& out) {
    if (s.empty())
        return IntStatus::syntax;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    std::uint64_t n = 0;
    for (char c : s) {
        unsigned d;
        if (is_digit(c))
            d = static_cast<unsigned>(c - '0');
        else if (lower(c) >= 'a' && lower(c) <= 'z')
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        else
            return IntStatus::syntax;
        if (d >= base)
            return IntStatus::syntax;
        // Checked before multiplying so n * base + d cannot wrap. In base 10 with n =
        // 1844674407370955161, digit 5 gives exactly UINT64_MAX and digit 6 reports range.
        if (n > (UINT64_MAX - d) / base)
            return IntStatus::range;
        n = n * base + d;
    }
    out = n;
    return IntStatus::ok;
}

std::optional<json> parse_integer(std::string_view s) {
    bool negative = false;
    bool signed_text = !s.empty() && (s[0] == '+' || s[0] == '-');
    if (signed_text) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    if (parse_prefixed_uint(s, magnitude) != IntStatus::ok)
        return std::nullopt;
    constexpr std::uint64_t int64_limit = std::uint64_t{1} << 63;
    if (negative) {
        // The magnitude may equal 2^63 here, so "-9223372036854775808" becomes the most negative
        // int64.
        if (magnitude > int64_limit)
            return std::nullopt;
        return json(static_cast<std::int64_t>(0 - magnitude));
    }
    // Beyond the signed range only an unsigned text (no sign at all) is still an integer.
    if (magnitude >= int64_limit && signed_text)
        return std::nullopt;
    return json(magnitude);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool is_yaml_float_text(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i]))
            ++i;
        return i - start;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    // A leading point needs a digit after it, so "." fails. Otherwise the integer part needs a
    // digit and the fraction may be empty, so "1." and "1.e3" pass.
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0)
            return false;
    } else {
        if (digits() == 0)
            return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            digits();
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == s.size();
}

// A decimal float text as a double, independent of the process locale; nullopt beyond range.
std::optional<double> parse_double(std::string_view s) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    std::string text(s);
    char* end = nullptr;
    double v = strtod_l(text.c_str(), &end, c_locale);
    // The whole text must be consumed. An overflow such as "1e999" comes back infinite and is
    // refused, so the text stays a string.
    if (end != text.c_str() + text.size() || std::isinf(v))
        return std::nullopt;
    return v;
}

std::optional<json> parse_float(std::string_view s) {
    if (!is_yaml_float_text(s))
        return std::nullopt;
    auto v = parse_double(s);
    if (!v)
        return std::nullopt;
    return json(*v);
}

std::string without_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c != '_')
            out += c;
    }
    return out;
}

// Go's FormatFloat(v, 'g', -1, 32): the shortest digits of the float32 value, in exponent form
// when the exponent is below -4 or at least 6.
std::string short_float32_text(double value) {
    // The digits are those of the nearest float32. For example, 16777217.0 narrows to 16777216 and
    // is written "1.6777216e+07".
    float f = static_cast<float>(value);
    if (std::isnan(f))
        return ".nan";
    if (std::isinf(f))
        return f > 0 ? ".inf" : "-.inf";
    std::array<char, 64> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.')
            digits += c;
    }
    int exp10 = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    int nd = static_cast<int>(digits.size());
    int dp = exp10 + 1;
    // Worked cases: 1.5 has digits "15", exp10 0, dp 1 and becomes "1.5"; 1e6 has exp10 6 and
    // becomes "1e+06"; 0.0001 has exp10 -4, dp -3 and becomes "0.0001"; 100 has digits "1", dp 3
    // and becomes "100".
    if (exp10 < -4 || exp10 >= 6) {
        out += digits[0];
        if (nd > 1)
            out += "." + digits.substr(1);
        out += exp10 < 0 ? "e-" : "e+";
        int a = std::abs(exp10);
        if (a < 10)
            out += '0';
        out += std::to_string(a);
    } else if (dp <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
    } else if (dp >= nd) {
        out += digits + std::string(static_cast<std::size_t>(dp - nd), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(dp)) + "." +
               digits.substr(static_cast<std::size_t>(dp));
    }
    return out;
}

// Digits, hexadecimal letters, base prefixes, separators, signs, points and colons, starting
// like a number: what some YAML reader could take for an integer, float or sexagesimal value.
bool looks_numeric(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-'))
        body.remove_prefix(1);
    if (body.empty())
        return false;
    bool starts_numeric =
        is_digit(body[0]) || (body[0] == '.' && body.size() > 1 && is_digit(body[1]));
    if (!starts_numeric)
        return false;
    // Letters a-f pass as hexadecimal digits and o/x as prefixes, so "1:30", "0x1F" and "1e5"
    // count as numeric while "1g" does not.
    for (char c : s) {
        bool allowed = is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') ||
                       std::string_view("xXoO_.+-:").find(c) != std::string_view::npos;
        if (!allowed)
            return false;
    }
    return true;
}

// Four digits and a hyphen: how every YAML 1.1 timestamp begins.
bool looks_like_date(std::string_view s) {
    if (s.size() < 5 || s[4] != '-')
        return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!is_digit(s[i]))
            return false;
    }
    return true;
}

} // namespace

// Traces: "yes" comes from the table as true; "0o17" becomes 15; "1_000.5" fails as an integer and
// becomes 1000.5; a "0x" text with twenty hex digits overflows and, not being float text, stays a
// string.
nlohmann::json resolve_plain_scalar(std::string_view text) {
    Hint hint = hint_of(text);
    if (hint == Hint::none)
        return json(std::string(text));
    if (const json* named = find_named(text))
        return *named;
    // Dot-hinted text gets no integer attempt and keeps its underscores, so ".5" reads as 0.5 but
    // ".5_0" stays a string.
    if (hint == Hint::dot) {
        if (auto v = parse_float(text))
            return *v;
    } else if (hint == Hint::number) {
        std::string plain = without_underscores(text);
        if (auto v = parse_integer(plain))
            return *v;
        if (auto v = parse_float(plain))
            return *v;
    }
    return json(std::string(text));
}

// Float keys use the float32 short form, so 1.5 gives "1.5" and 1e6 gives "1e+06".
std::optional<std::string> key_text(const nlohmann::json& key) {
    switch (key.type()) {
    case json::value_t::string:
        return key.get<std::string>();
    case json::value_t::boolean:
        return key.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
        return std::to_string(key.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return std::to_string(key.get<std::uint64_t>());
    case json::value_t::number_float:
        return short_float32_text(key.get<double>());
    default:
        return std::nullopt;
    }
}

// "yes" and "12" resolve to other types, so they are quoted; "1:30" resolves to a string but looks
// sexagesimal, so it is quoted too.
bool needs_quotes(std::string_view text) {
    return !resolve_plain_scalar(text).is_string() || text == "<<" || looks_numeric(text) ||
           looks_like_date(text);
}

} // namespace velor::common::yaml
