// JSON values to YAML text through libyaml's emitter, which owns the layout and the escaping;
// this side picks the scalar styles that make every value read back as itself.
#include <yaml.h>

#include <cmath>

#include <fmt/format.h>

#include "common/yaml.hpp"
#include "common/yaml_scalar.hpp"

namespace velor::common::yaml {

namespace {

// node refuses any value at depth 1001 or deeper below the root with a message instead of
// recursing further.
constexpr int max_emit_depth = 1000;

// Each public emit makes a fresh Writer, and run moves the output out, so a Writer serves a single
// run.
template <class Json> class Writer {
public:
    // ok_ records whether initialisation succeeded, so the destructor only deletes a set-up
    // emitter and run can report the failure.
    Writer() { ok_ = yaml_emitter_initialize(&emitter_) != 0; }
    ~Writer() {
        if (ok_)
            yaml_emitter_delete(&emitter_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Outcome<std::string> run(const Json& value) {
        if (!ok_)
            return Failure{"yaml: the emitter could not be set up"};
        // Every chunk the emitter produces is appended to out_ through append; unicode mode writes
        // non-ASCII characters unescaped.
        yaml_emitter_set_output(&emitter_, &Writer::append, &out_);
        yaml_emitter_set_unicode(&emitter_, 1);
        yaml_emitter_set_indent(&emitter_, 2);
        yaml_emitter_set_width(&emitter_, -1); // no folding of long lines
        yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);

        yaml_event_t event;
        // Events must arrive in this order: stream start, implicit document start, the value,
        // implicit document end, stream end. && stops at the first failure, and the flush pushes
        // buffered text to out_.
        bool done = yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING) && emit(event) &&
                    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1) &&
                    emit(event) && node(value, 0) &&
                    yaml_document_end_event_initialize(&event, 1) && emit(event) &&
                    yaml_stream_end_event_initialize(&event) && emit(event) &&
                    yaml_emitter_flush(&emitter_);
        if (!done)
            return Failure{problem_text()};
        return std::move(out_);
    }

private:
    static int append(void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    }

    // A problem recorded by this class, such as invalid UTF-8 or too deep nesting, takes
    // precedence over the emitter's own message.
    std::string problem_text() const {
        if (!problem_.empty())
            return "yaml: " + problem_;
        return std::string("yaml: ") + (emitter_.problem ? emitter_.problem : "the emitter failed");
    }

    // The emitter takes the event over and frees it, also when it fails.
    bool emit(yaml_event_t& event) { return yaml_emitter_emit(&emitter_, &event) != 0; }

    // plain_implicit says whether a plain-written scalar reads back untagged; quoted forms are
    // always implicit.
    bool scalar(std::string_view text, yaml_scalar_style_t style, bool plain_implicit) {
        yaml_event_t event;
        if (!yaml_scalar_event_initialize(
                &event, nullptr, nullptr,
                reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                static_cast<int>(text.size()), plain_implicit ? 1 : 0, 1, style)) {
            problem_ = "a string is not valid UTF-8";
            return false;
        }
        return emit(event);
    }

    // Line breaks other than "\n" (CR, NEL, LS, PS) would be read back as "\n" or folded in
    // every style but double quotes, where they are escaped.
    static bool has_other_breaks(std::string_view text) {
        return text.find('\r') != std::string_view::npos ||
               text.find("\xC2\x85") != std::string_view::npos ||
               text.find("\xE2\x80\xA8") != std::string_view::npos ||
               text.find("\xE2\x80\xA9") != std::string_view::npos;
    }

    // Odd breaks force double quotes even when "\n" is present too, since a literal block would
    // not keep them. Other multi-line text becomes a literal block, and single-line text that
    // would resolve as another type is double-quoted. The rest leaves the style to the emitter.
    bool string(const std::string& text) {
        if (has_other_breaks(text))
            return scalar(text, YAML_DOUBLE_QUOTED_SCALAR_STYLE, false);
        if (text.find('\n') != std::string::npos)
            return scalar(text, YAML_LITERAL_SCALAR_STYLE, false);
        if (needs_quotes(text))
            return scalar(text, YAML_DOUBLE_QUOTED_SCALAR_STYLE, false);
        return scalar(text, YAML_ANY_SCALAR_STYLE, true);
    }

    bool number_float(double v) {
        if (std::isnan(v))
            return scalar(".nan", YAML_PLAIN_SCALAR_STYLE, true);
        if (std::isinf(v))
            return scalar(v > 0 ? ".inf" : "-.inf", YAML_PLAIN_SCALAR_STYLE, true);
        // dump writes round-trip digits and keeps ".0" on whole values, so 2.0 comes out as "2.0"
        // and reads back as a float.
        return scalar(Json(v).dump(), YAML_PLAIN_SCALAR_STYLE, true);
    }

    bool node(const Json& value, int depth) {
        if (depth > max_emit_depth) {
            problem_ = fmt::format("the value nests deeper than {} levels", max_emit_depth);
            return false;
        }
        switch (value.type()) {
        case nlohmann::json::value_t::object:
            return mapping(value, depth);
        case nlohmann::json::value_t::array:
            return sequence(value, depth);
        case nlohmann::json::value_t::string:
            return string(value.template get_ref<const typename Json::string_t&>());
        case nlohmann::json::value_t::boolean:
            return scalar(value.template get<bool>() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE,
                          true);
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return scalar(value.dump(), YAML_PLAIN_SCALAR_STYLE, true);
        case nlohmann::json::value_t::number_float:
            return number_float(value.template get<double>());
        default: // null, and binary values, which JSON texts never produce
            return scalar("null", YAML_PLAIN_SCALAR_STYLE, true);
        }
    }

    bool mapping(const Json& value, int depth) {
        yaml_event_t event;
        // Empty containers use flow style, giving "{}" and "[]".
        auto style = value.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE;
        if (!yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, style) ||
            !emit(event))
            return false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Keys take the string path, so a key "true" or "1" is quoted. Keys are visited in
            // Json's order: sorted for json, insertion order for ordered_json.
            if (!string(it.key()) || !node(it.value(), depth + 1))
                return false;
        }
        return yaml_mapping_end_event_initialize(&event) && emit(event);
    }

    bool sequence(const Json& value, int depth) {
        yaml_event_t event;
        auto style = value.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE;
        if (!yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, style) ||
            !emit(event))
            return false;
        for (const auto& element : value) {
            if (!node(element, depth + 1))
                return false;
        }
        return yaml_sequence_end_event_initialize(&event) && emit(event);
    }

    yaml_emitter_t emitter_{};
    bool ok_ = false;
    std::string out_;
    std::string problem_;
};

} // namespace

Outcome<std::string> emit(const nlohmann::json& value) {
    return Writer<nlohmann::json>().run(value);
}

Outcome<std::string> emit(const nlohmann::ordered_json& value) {
    return Writer<nlohmann::ordered_json>().run(value);
}

} // namespace velor::common::yaml
