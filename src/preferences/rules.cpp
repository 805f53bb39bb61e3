/*
 * Implements the value rules declared in rules.hpp. Most rest on two text tests. all_bytes goes
 * byte by byte and accepts only ASCII letters, digits and a listed set of punctuation, so any
 * non-ASCII byte fails. all_scalars first requires valid UTF-8, then tests each decoded scalar,
 * admitting letters and digits of other scripts. Both accept empty text, so each rule checks
 * length itself, and case is ignored only for A-Z.
 */
#include "preferences/rules.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "account/rules.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace velor::preferences {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ICU general categories Nd, Nl and No.
bool is_numeric(char32_t c) {
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A letter or digit of any script; bytes that are not UTF-8 (U+FFFD) are neither.
bool is_letter_or_digit(char32_t c) {
    // ASCII takes this path alone, so ASCII punctuation never counts; U+FFFD is refused even when
    // written literally in valid UTF-8.
    if (c < 0x80)
        return is_ascii_alnum(static_cast<char>(c));
    return c != U'\uFFFD' && (common::is_alphabetic(c) || is_numeric(c));
}

// Invalid UTF-8 fails before decoding, so the callback only sees scalars of well-formed text.
bool all_scalars(std::string_view text, bool (*allowed)(char32_t)) {
    if (!common::is_valid_utf8(text))
        return false;
    auto scalars = common::to_scalars(text);
    return std::all_of(scalars.begin(), scalars.end(), allowed);
}

bool all_bytes(std::string_view text, std::string_view extra) {
    return std::all_of(text.begin(), text.end(), [extra](char c) {
        return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
    });
}

// C0 controls, DEL and the C1 range U+0080 to U+009F.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_blank(std::string_view text) {
    return account::trim_white_space(text).empty();
}

// The WHATWG steps before parsing that matter for an https address: surrounding C0 controls
// and spaces go, tabs and line breaks inside go, the scheme is case-insensitive, and after a
// special scheme any run of '/' or '\' introduces the authority.
std::optional<std::string> normalize_https(std::string_view url) {
    // The unsigned cast keeps UTF-8 bytes, all at least 0x80, from being stripped.
    auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!url.empty() && outer(url.front()))
        url.remove_prefix(1);
    while (!url.empty() && outer(url.back()))
        url.remove_suffix(1);
    std::string text;
    for (char c : url) {
        if (c != '\t' && c != '\n' && c != '\r')
            text += c;
    }
    auto colon = text.find(':');
    if (colon == std::string::npos || ascii_lower(text.substr(0, colon)) != "https")
        return std::nullopt;
    std::size_t rest = colon + 1;
    while (rest < text.size() && (text[rest] == '/' || text[rest] == '\\'))
        ++rest;
    std::string tail = text.substr(rest);
    std::replace(tail.begin(), tail.end(), '\\', '/');
    return "https://" + tail;
}

} // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Lowers first, so "PROD" and "Test" count as built-in.
bool is_builtin_environment_name(std::string_view name) {
    auto lower = ascii_lower(name);
    return std::find(builtin_environment_names.begin(), builtin_environment_names.end(), lower) !=
           builtin_environment_names.end();
}

Status check_group_name(std::string_view name) {
    // Counts scalars, not bytes: 32 Cyrillic letters, 64 bytes, still pass.
    auto count = common::count_scalars(name);
    bool valid =
        count >= 1 && count <= group_name_max_chars && all_scalars(name, [](char32_t c) {
            return is_letter_or_digit(c) || c == U' ' || c == U'-' || c == U'_' || c == U'.';
        });
    if (valid)
        return ok_status();
    return AppError::make(ErrorCode::invalid_input, "This is not a valid group name.")
        .with_detail(std::string(name))
        .with_hint(fmt::format("Use letters, digits, space, '-', '_' or '.' (max {} characters).",
                               group_name_max_chars));
}

// Exactly seven bytes: "#1a2B3c" passes, "#abc" fails.
bool check_color(std::string_view color) {
    return color.size() == 7 && color[0] == '#' &&
           std::all_of(color.begin() + 1, color.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The 64 limit is on bytes, so fewer non-ASCII characters fit; '.' and '_' are refused, unlike
// group names.
bool check_font_name(std::string_view name) {
    return name.size() <= 64 && !is_blank(name) && all_scalars(name, [](char32_t c) {
               return is_letter_or_digit(c) || c == U'-' || c == U' ';
           });
}

bool check_timezone(std::string_view zone) {
    return !zone.empty() && zone.size() <= 64 && all_bytes(zone, "+-/_");
}

bool check_cluster_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 && all_bytes(id, "-._");
}

bool check_icon(std::string_view icon) {
    // The prefix is 22 bytes, so at least one character must follow it.
    constexpr std::string_view prefix = "data:image/png;base64,";
    return icon.size() >= prefix.size() + 1 && icon.size() <= max_icon_bytes &&
           icon.starts_with(prefix) && all_bytes(icon.substr(prefix.size()), "+/=");
}

bool check_private_ai_url(std::string_view url) {
    // The 256-byte limit applies to the text as given, before normalization.
    if (url.size() > 256)
        return false;
    auto normalized = normalize_https(url);
    if (!normalized)
        return false;
    auto parsed = boost::urls::parse_uri(*normalized);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
        return false;
    return parsed->encoded_user().empty() && parsed->encoded_password().empty();
}

bool check_synced_path(std::string_view path) {
    // Absolute on this system: from the root folder.
    return !path.empty() && path.size() <= 1024 && path.front() == '/';
}

Status check_ai_model(const AiModel& model) {
    bool id_ok = !model.id.empty() && model.id.size() <= 40 && all_bytes(model.id, "-") &&
                 model.id != claude_code_model;
    bool name_ok = !is_blank(model.name) && common::count_scalars(model.name) <= 40 &&
                   common::is_valid_utf8(model.name) &&
                   all_scalars(model.name, [](char32_t c) { return !is_control(c); });
    bool model_ok =
        !model.model.empty() && model.model.size() <= 100 && all_bytes(model.model, "-./:@_");
    bool url_ok = false;
    // url_ok starts false, so an OpenAI-compatible entry without base_url fails, and any other
    // provider must have none.
    if (model.provider != AiProvider::openai_compatible) {
        url_ok = !model.base_url.has_value();
    } else if (model.base_url) {
        std::string_view url = *model.base_url;
        constexpr std::string_view scheme = "https://";
        url_ok = url.size() > scheme.size() && url.size() <= 300 && url.starts_with(scheme) &&
                 url.substr(scheme.size()).find_first_of("@ ?#") == std::string_view::npos;
    }
    if (id_ok && name_ok && model_ok && url_ok)
        return ok_status();
    return AppError::make(ErrorCode::invalid_input, "This AI model entry is not valid.")
        .with_detail(model.name)
        .with_hint("Name up to 40 characters, a model id, and for OpenAI-compatible endpoints an "
                   "https:// address without credentials.");
}

bool check_custom_environment(std::vector<std::string>& seen,
                              const CustomEnvironment& environment) {
    auto lower = ascii_lower(environment.name);
    bool passes = check_group_name(environment.name).ok() && check_color(environment.color) &&
                  !is_builtin_environment_name(lower) &&
                  std::find(seen.begin(), seen.end(), lower) == seen.end();
    // Pushed whether or not the entry passes, so the first occurrence of a name, in any ASCII
    // case, decides for all later ones.
    seen.push_back(std::move(lower));
    return passes;
}

const CustomEnvironment* find_custom_environment(const std::vector<CustomEnvironment>& list,
                                                 std::string_view name) {
    auto wanted = ascii_lower(name);
    for (const auto& environment : list) {
        // Sizes are compared first because ascii_lower keeps the length; the returned pointer
        // refers into list and lasts only while list is unchanged.
        if (environment.name.size() == name.size() && ascii_lower(environment.name) == wanted)
            return &environment;
    }
    return nullptr;
}

} // namespace velor::preferences
