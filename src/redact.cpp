#include "redact.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace velor {

namespace {

// The words that make a name or key look secret, shared by the environment and key/value
// patterns.
constexpr std::string_view secret_words = "(?:password|passwd|pwd|secret|token|api[-_]?key|"
                                          "access[-_]?key|private[-_]?key|credential)";

// A name or key holding a secret word: a whole run of name characters. The group is atomic:
// whatever follows it can never start with a name character, so every way of matching it ends
// at the run's end, and trying each secret word inside a long run again (quadratic) is useless.
constexpr std::string_view secret_name = R"re((?>[\w.-]*@SECRET@[\w.-]*))re";

// Quoted values. Escaped quotes stay inside the value (`\"`, `\'`, and YAML's `''`), so the
// text after an escaped quote is masked with the rest of the value rather than left behind.
// The loops are possessive so that long values need no backtracking state.
constexpr std::string_view double_quoted = R"re("[^"\\]*+(?:\\[\s\S][^"\\]*+)*+")re";
constexpr std::string_view single_quoted = R"re('[^'\\]*+(?:(?:\\[\s\S]|'')[^'\\]*+)*+')re";

// Pattern sources; `@NAME@`, `@SECRET@`, `@DQ@` and `@SQ@` stand for the pieces above.
constexpr std::string_view private_key_source =
    R"re(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----)re";
constexpr std::string_view authorization_source =
    R"re((?i)(authorization\s*[:=]\s*)(bearer|basic)?\s*[^\s,;]+)re";
constexpr std::string_view bearer_source = R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=-]+)re";
constexpr std::string_view jwt_source =
    R"re(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]+)re";
constexpr std::string_view kube_data_source =
    R"re((?i)("?\b(client-key-data|client-certificate-data)"?[ \t]*[:=][ \t]*)(@DQ@|@SQ@|[^\s,}]+))re";
// User information of a URL ends at the authority's end, at white space or at characters
// that cannot stand in a URL; the greedy run reaches the last `@`, so an unescaped `@` in a
// password is masked too.
constexpr std::string_view url_user_source = R"re(://[^\s/?#"<>\\]+@)re";
constexpr std::string_view env_json_source =
    R"re((?i)("name"\s*:\s*"@NAME@"\s*,\s*"value"\s*:\s*)(@DQ@))re";
constexpr std::string_view env_yaml_source =
    R"re((?i)(name:[ \t]*["']?@NAME@["']?[ \t]*\r?\n[ \t]*value:[ \t]*)(@DQ@|@SQ@|[^\r\n]+))re";
// Matched anchored only, at the start of a name run (see find_key_value).
constexpr std::string_view key_value_source =
    R"re((?i)("?(@NAME@)"?[ \t]*[:=][ \t]*)(@DQ@|@SQ@|[^\s,}]+))re";
constexpr std::string_view name_char_source = R"re([\w.-])re";
constexpr std::string_view name_run_source = R"re([\w.-]*)re";

// Key endings that mark a reference to a secret rather than the secret itself.
constexpr std::array<std::string_view, 13> exempt_key_endings = {
    "name",    "ref",       "refs", "file", "path",  "period",  "ttl",
    "seconds", "namespace", "type", "kind", "store", "secrets",
};

constexpr std::string_view masked = "[REDACTED]";

// Bounds on one search, so a pathological text cannot make a call run away.
constexpr std::uint32_t match_limit = 10'000'000;
constexpr std::size_t jit_stack_start = 32 * 1024;
constexpr std::size_t jit_stack_max = 1024 * 1024;
constexpr std::uint32_t ovector_pairs = 4;

std::string expand(std::string_view source) {
    std::string out(source);
    auto substitute = [&out](std::string_view marker, std::string_view piece) {
        for (auto at = out.find(marker); at != std::string::npos;
             at = out.find(marker, at + piece.size()))
            out.replace(at, marker.size(), piece);
    };
    substitute("@NAME@", secret_name);
    substitute("@SECRET@", secret_words);
    substitute("@DQ@", double_quoted);
    substitute("@SQ@", single_quoted);
    return out;
}

class Pattern {
public:
    explicit Pattern(std::string_view source, std::uint32_t extra_options = 0) {
        const std::string text = expand(source);
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                              PCRE2_UTF | PCRE2_UCP | extra_options, &error, &offset, nullptr);
        if (code_ == nullptr) {
            // The sources are fixed texts: a failure here is a defect, never a run-time state.
            std::array<PCRE2_UCHAR, 256> message{};
            pcre2_get_error_message(error, message.data(), message.size());
            throw std::logic_error("redaction pattern does not compile: " +
                                   std::string(reinterpret_cast<const char*>(message.data())));
        }
        // Without JIT support the interpreter runs the same pattern.
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    const pcre2_code* code() const { return code_; }

private:
    pcre2_code* code_ = nullptr;
};

// A replacement: the literal text, after the pattern's first group when `keep_group1`.
struct Rule {
    Pattern pattern;
    bool keep_group1;
    std::string_view replacement;
};

// The passes in the order they run: fixed shapes (then URL user information), environment
// entries (JSON form, then YAML form), then key/value pairs.
struct Patterns {
    std::array<Rule, 6> secret_patterns{{
        {Pattern(private_key_source), false, "[REDACTED PRIVATE KEY]"},
        {Pattern(authorization_source), true, masked},
        {Pattern(bearer_source), false, "Bearer [REDACTED]"},
        {Pattern(jwt_source), false, "[REDACTED JWT]"},
        {Pattern(kube_data_source), true, masked},
        {Pattern(url_user_source), false, "://[REDACTED]@"},
    }};
    std::array<Rule, 2> env_secret_patterns{{
        {Pattern(env_json_source), true, masked},
        {Pattern(env_yaml_source), true, masked},
    }};
    Pattern key_value_pattern{key_value_source, PCRE2_ANCHORED};
    Pattern secret_word{"(?i)@SECRET@"};
    Pattern name_char{name_char_source, PCRE2_ANCHORED};
    Pattern name_run{name_run_source, PCRE2_ANCHORED};
};

// Compiled once per process (thread-safe static initialisation), read-only afterwards, and
// never destroyed: threads may still log while the process exits.
const Patterns& patterns() {
    static const Patterns* compiled = new Patterns;
    return *compiled;
}

// Matching scratch state, one per thread.
class Scratch {
public:
    Scratch()
        : context_(pcre2_match_context_create(nullptr)),
          stack_(pcre2_jit_stack_create(jit_stack_start, jit_stack_max, nullptr)),
          data_(pcre2_match_data_create(ovector_pairs, nullptr)) {
        if (context_ == nullptr || data_ == nullptr)
            throw std::bad_alloc();
        pcre2_set_match_limit(context_, match_limit);
        if (stack_ != nullptr)
            pcre2_jit_stack_assign(context_, nullptr, stack_);
    }
    ~Scratch() {
        pcre2_match_data_free(data_);
        pcre2_jit_stack_free(stack_);
        pcre2_match_context_free(context_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    pcre2_match_context* context() { return context_; }
    pcre2_match_data* data() { return data_; }

private:
    pcre2_match_context* context_;
    pcre2_jit_stack* stack_;
    pcre2_match_data* data_;
};

Scratch& scratch() {
    thread_local Scratch per_thread;
    return per_thread;
}

constexpr std::size_t unset = static_cast<std::size_t>(-1);

struct Found {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::array<std::size_t, 2 * ovector_pairs> groups{};

    std::string_view group(std::string_view text, int n) const {
        const auto from = groups[2 * n];
        if (from == unset)
            return {};
        return text.substr(from, groups[2 * n + 1] - from);
    }
};

// `failed`: the engine gave up (a limit); the rest of the text cannot be vouched for.
enum class Search { found, none, failed };

// `text` is valid UTF-8 (redact makes it so) and `from` is at a character boundary, so the
// per-call UTF check, which would rescan the rest of the text each time, is skipped.
// `text` is valid UTF-8 (redact makes it so) and `from` is at a character boundary, so the
// per-call UTF check, which would rescan the rest of the text each time, is skipped.
Search find(const Pattern& pattern, std::string_view text, std::size_t from, Found& out) {
    auto& state = scratch();
    const int rc =
        pcre2_match(pattern.code(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                    PCRE2_NO_UTF_CHECK, state.data(), state.context());
    if (rc == PCRE2_ERROR_NOMATCH)
        return Search::none;
    if (rc < 0)
        return Search::failed;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data());
    // rc is the number of pairs set, or 0 when the ovector was too small to hold them all.
    const auto pairs =
        rc == 0 ? ovector_pairs : std::min(static_cast<std::uint32_t>(rc), ovector_pairs);
    out.groups.fill(unset);
    for (std::uint32_t i = 0; i < pairs; ++i) {
        out.groups[2 * i] = ovector[2 * i] == PCRE2_UNSET ? unset : ovector[2 * i];
        out.groups[2 * i + 1] = ovector[2 * i + 1] == PCRE2_UNSET ? unset : ovector[2 * i + 1];
    }
    out.begin = ovector[0];
    out.end = ovector[1];
    return Search::found;
}

bool is_ascii_name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

// The start of the run of `[\w.-]` characters that ends at `at`, not before `floor`.
std::size_t name_run_start(std::string_view text, std::size_t at, std::size_t floor) {
    while (at > floor) {
        const auto last = static_cast<unsigned char>(text[at - 1]);
        if (last < 0x80) {
            if (!is_ascii_name_char(last))
                break;
            --at;
            continue;
        }
        std::size_t lead = at - 1;
        while (lead > floor && at - lead < 4 &&
               (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
            --lead;
        Found ch;
        if (find(patterns().name_char, text, lead, ch) != Search::found || ch.end != at)
            break;
        at = lead;
    }
    return at;
}

// The next key/value match at or after `from`, exactly as an unanchored search of the
// key/value pattern would find it, but in linear time. A key is a whole run of name characters
// holding a secret word, and a match inside a run implies one at the run's start; so only the
// run's start (or a quote just before it) is tried, and a failure skips the whole run instead
// of retrying every position in it.
Search find_key_value(std::string_view text, std::size_t from, Found& out) {
    const auto& p = patterns();
    while (from < text.size()) {
        Found word;
        if (auto r = find(p.secret_word, text, from, word); r != Search::found)
            return r;
        Found run;
        if (find(p.name_run, text, word.begin, run) != Search::found)
            return Search::failed;
        const std::size_t run_begin = name_run_start(text, word.begin, from);
        const bool quoted = run_begin > from && text[run_begin - 1] == '"';
        if (auto r = find(p.key_value_pattern, text, quoted ? run_begin - 1 : run_begin, out);
            r != Search::none)
            return r;
        from = run.end;
    }
    return Search::none;
}

std::size_t next_char(std::string_view text, std::size_t at) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        ++at;
    return at;
}

// Replaces every non-overlapping match in `text`, left to right; a text without matches is
// not copied. When the engine gives up, the text from that point on is replaced by the mask:
// nothing unexamined leaves.
template <class Finder, class Replacer>
void replace_all(std::string& text, Finder&& finder, Replacer&& replacer) {
    const std::string_view in = text;
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    bool changed = false;
    while (from <= in.size()) {
        Found m;
        const auto r = finder(in, from, m);
        if (r == Search::none)
            break;
        if (!changed)
            out.reserve(in.size());
        changed = true;
        if (r == Search::failed) {
            out.append(in.substr(copied, from - copied)).append(masked);
            text.swap(out);
            return;
        }
        out.append(in.substr(copied, m.begin - copied));
        replacer(in, m, out);
        copied = m.end;
        from = m.end > m.begin ? m.end : next_char(in, m.end);
    }
    if (!changed)
        return;
    out.append(in.substr(copied));
    text.swap(out);
}

void apply_rule(const Rule& rule, std::string& text) {
    replace_all(
        text,
        [&rule](std::string_view t, std::size_t from, Found& m) {
            return find(rule.pattern, t, from, m);
        },
        [&rule](std::string_view t, const Found& m, std::string& out) {
            if (rule.keep_group1)
                out.append(m.group(t, 1));
            out.append(rule.replacement);
        });
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_exempt_key(std::string_view key) {
    const std::string folded = ascii_lower(key);
    if (folded.starts_with("existing"))
        return true;
    for (auto ending : exempt_key_endings) {
        if (folded.ends_with(ending))
            return true;
    }
    return false;
}

void mask_key_values(std::string& text) {
    replace_all(text, find_key_value, [](std::string_view t, const Found& m, std::string& out) {
        const auto value = m.group(t, 3);
        if (is_exempt_key(m.group(t, 2)) || (value.size() >= 9 && value.starts_with("[REDACTED")))
            out.append(t.substr(m.begin, m.end - m.begin));
        else
            out.append(m.group(t, 1)).append(masked);
    });
}

} // namespace

std::string redact(std::string_view text) {
    const auto& p = patterns();
    std::string current = to_valid_utf8(text);
    for (const auto& rule : p.secret_patterns)
        apply_rule(rule, current);
    for (const auto& rule : p.env_secret_patterns)
        apply_rule(rule, current);
    mask_key_values(current);
    return current;
}

std::string to_valid_utf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            std::size_t end = i + 1;
            while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80)
                ++end;
            out.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        // Length and the allowed range of the second byte (which excludes overlong forms,
        // surrogates and code points above U+10FFFF).
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        std::size_t valid = length == 0 ? 0 : 1;
        while (valid > 0 && valid < length && i + valid < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[i + valid]);
            const bool in_range = valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
            if (!in_range)
                break;
            ++valid;
        }
        if (length != 0 && valid == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // A maximal invalid subpart: the lead byte and the continuation bytes that fit it.
            out.append(replacement);
            i += valid == 0 ? 1 : valid;
        }
    }
    return out;
}

} // namespace velor
