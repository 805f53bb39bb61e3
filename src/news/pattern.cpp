/*
 * Wraps the 8-bit PCRE2 API. The constructor compiles with UTF and UCP and asks for JIT
 * compilation; the destructor frees the compiled code. search runs one bounded match and returns
 * offsets and string_views into the caller's text. Those views stay valid only while that text
 * lives. Code hides the PCRE2 handle from the header.
 */
#include "news/pattern.hpp"

// This must be defined before pcre2.h is included, to select the 8-bit function names.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>

namespace velor::news {

namespace {

// Caps the matcher's internal steps per search, so a hard text ends in a failed match instead of a
// long run.
constexpr std::uint32_t match_limit = 1'000'000;

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

} // namespace

struct Pattern::Code {
    pcre2_code* code = nullptr;
};

Pattern::Pattern(std::string_view source) : code_(new Code) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code_->code == nullptr) {
        std::array<PCRE2_UCHAR, 256> message{};
        pcre2_get_error_message(error, message.data(), message.size());
        // The destructor does not run when a constructor throws, so the Code object is freed here.
        delete code_;
        throw std::logic_error("pattern does not compile: " +
                               std::string(reinterpret_cast<const char*>(message.data())));
    }
    // The result of JIT compilation is not checked; if it fails, pcre2_match uses the interpreter.
    pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() {
    pcre2_code_free(code_->code);
    delete code_;
}

std::optional<Pattern::Match> Pattern::search(std::string_view text) const {
    // Match data and context are created per call and freed by the deleters, so searches on one
    // shared Pattern share no mutable state.
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code_->code, nullptr));
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(
        pcre2_match_context_create(nullptr));
    if (!data || !context)
        return std::nullopt;
    pcre2_set_match_limit(context.get(), match_limit);
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                         data.get(), context.get());
    // A negative rc covers no match, invalid UTF and a hit match limit. rc is 0 only when the
    // ovector is too small.
    if (rc <= 0)
        return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    Match found;
    found.begin = ovector[0];
    found.end = ovector[1];
    std::uint32_t groups = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    for (std::uint32_t i = 1; i <= groups; ++i) {
        // rc is one more than the highest group that was set. Groups at or past rc, or marked
        // unset, took no part in the match.
        if (i >= pairs || static_cast<int>(i) >= rc || ovector[2 * i] == PCRE2_UNSET) {
            found.groups.emplace_back(std::nullopt);
            continue;
        }
        found.groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
    }
    return found;
}

} // namespace velor::news
