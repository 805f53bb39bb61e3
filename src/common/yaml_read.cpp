// YAML text to JSON values: libyaml's event stream is folded into values on an explicit stack,
// so deep nesting costs heap, not call stack, and every budget is checked as events arrive.
#include <yaml.h>

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/yaml.hpp"
#include "common/yaml_scalar.hpp"

namespace velor::common::yaml {

namespace {

using nlohmann::json;

constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

// libyaml marks count lines and columns from 0; the messages show them from 1.
std::string at(const yaml_mark_t& mark, std::string_view reason) {
    return fmt::format("yaml: line {}, column {}: {}", mark.line + 1, mark.column + 1, reason);
}

// Reader errors carry a byte offset and, when problem_value is not -1, the offending byte. Scanner
// and parser errors carry a line and column and may name the construct being read as context.
std::string parser_error_text(const yaml_parser_t& parser) {
    std::string problem = parser.problem ? parser.problem : "unknown problem";
    switch (parser.error) {
    case YAML_READER_ERROR:
        if (parser.problem_value != -1)
            return fmt::format("yaml: byte {}: {} (0x{:02x})", parser.problem_offset, problem,
                               parser.problem_value);
        return fmt::format("yaml: byte {}: {}", parser.problem_offset, problem);
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR: {
        std::string text = at(parser.problem_mark, problem);
        if (parser.context)
            text += fmt::format(" ({} at line {}, column {})", parser.context,
                                parser.context_mark.line + 1, parser.context_mark.column + 1);
        return text;
    }
    // Any other error kind is reported as running out of memory.
    default:
        return "yaml: the parser ran out of memory";
    }
}

// Names a value's kind for key errors; strings, numbers and booleans are all "scalar".
std::string_view type_name(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "mapping";
    default:
        return "scalar";
    }
}

// A missing anchor or tag becomes an empty view, which callers treat as having no anchor or no
// tag.
std::string_view as_view(const yaml_char_t* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// A finished value on its way into its parent.
struct Node {
    json value;
    // Counts this value and every value inside it. Together with scalar_bytes and height it is
    // carried up to the parent, so an anchor on a collection knows what an alias to it will copy.
    std::size_t nodes = 1;
    std::size_t scalar_bytes = 0;
    // Set only for a "<<" scalar that is plain or tagged !!merge; it marks the key of a merge
    // entry.
    bool merge_key = false;
    yaml_mark_t mark{};
    std::size_t height = 0; // levels of sequences and mappings it holds (0 for a scalar)
};

// A sequence or mapping being filled.
struct Frame {
    bool mapping = false;
    json value;
    std::string anchor;
    // Starts at 1 for the collection itself, and height starts at 1 because even an empty
    // collection is one level.
    std::size_t nodes = 1;
    std::size_t scalar_bytes = 0;
    yaml_mark_t mark{};
    std::size_t height = 1;
    // Mapping state: the key waiting for its value, and merged mappings applied at the end.
    bool have_key = false;
    bool key_is_merge = false;
    std::string key;
    yaml_mark_t key_mark{};
    // Mappings merged in through "<<" are kept apart until the mapping closes, so written keys win
    // wherever the "<<" stands.
    std::vector<json> merges;
};

// What an alias copies, together with the totals that charge the copy against the limits.
struct Anchored {
    json value;
    std::size_t nodes = 0;
    std::size_t scalar_bytes = 0;
    std::size_t height = 0;
};

class ParserHandle {
public:
    // yaml_parser_delete is called only when initialisation succeeded.
    ParserHandle() { ok_ = yaml_parser_initialize(&parser_) != 0; }
    ~ParserHandle() {
        if (ok_)
            yaml_parser_delete(&parser_);
    }
    ParserHandle(const ParserHandle&) = delete;
    ParserHandle& operator=(const ParserHandle&) = delete;
    bool ok() const { return ok_; }
    yaml_parser_t* get() { return &parser_; }

private:
    yaml_parser_t parser_{};
    bool ok_ = false;
};

class EventHandle {
public:
    EventHandle() = default;
    // Each event is freed when its handle leaves the loop iteration, after on_event has copied
    // what it needs.
    ~EventHandle() { yaml_event_delete(&event_); }
    EventHandle(const EventHandle&) = delete;
    EventHandle& operator=(const EventHandle&) = delete;
    yaml_event_t* get() { return &event_; }
    const yaml_event_t& operator*() const { return event_; }

private:
    yaml_event_t event_{};
};

// Builds values from the event stream. Collections open a Frame on stack_, scalars and aliases
// become Nodes, and deliver moves each finished Node into the Frame below it or into root_. The
// budgets are running totals over the whole text, kept in the last four fields.
class TreeBuilder {
public:
    TreeBuilder(const ReadOptions& options, bool single_document)
        : options_(options), single_document_(single_document) {}

    Outcome<std::vector<json>> run(std::string_view text) {
        const Limits& limits = options_.limits;
        // The size is checked before any parsing, so an oversized text costs no parser work.
        if (text.size() > limits.max_input_bytes)
            return Failure{
                fmt::format("yaml: the text is larger than {} bytes", limits.max_input_bytes)};
        ParserHandle parser;
        if (!parser.ok())
            return Failure{"yaml: the parser could not be set up"};
        yaml_parser_set_input_string(
            parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
        for (;;) {
            EventHandle event;
            if (!yaml_parser_parse(parser.get(), event.get()))
                return Failure{parser_error_text(*parser.get())};
            // Every event counts, including the stream end and events that on_event ignores.
            if (++events_ > limits.max_events)
                return fail(
                    (*event).start_mark,
                    fmt::format("the text has more than {} parse events", limits.max_events));
            if ((*event).type == YAML_STREAM_END_EVENT)
                return std::move(documents_);
            if (auto failure = on_event(*event))
                return *failure;
        }
    }

private:
    static Failure fail(const yaml_mark_t& mark, std::string_view reason) {
        return Failure{at(mark, reason)};
    }

    std::optional<Failure> on_event(const yaml_event_t& event) {
        switch (event.type) {
        case YAML_DOCUMENT_START_EVENT:
            // With single_document, the second document fails as soon as it starts, before any of
            // its content is parsed.
            if (single_document_ && !documents_.empty())
                return fail(event.start_mark, "expected one document, found a second one");
            // Anchors are per document, so an alias cannot reach a value from an earlier document.
            anchors_.clear();
            return std::nullopt;
        case YAML_DOCUMENT_END_EVENT:
            // A document with no content leaves root_ null, and null becomes that document's
            // value.
            documents_.push_back(std::move(root_));
            root_ = nullptr;
            return std::nullopt;
        case YAML_ALIAS_EVENT:
            return on_alias(event);
        case YAML_SCALAR_EVENT:
            return on_scalar(event);
        case YAML_SEQUENCE_START_EVENT:
            return open(event, false, as_view(event.data.sequence_start.anchor));
        case YAML_MAPPING_START_EVENT:
            return open(event, true, as_view(event.data.mapping_start.anchor));
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            return close();
        default:
            return std::nullopt;
        }
    }

    std::optional<Failure> count(const yaml_mark_t& mark, std::size_t nodes,
                                 std::size_t scalar_bytes) {
        const Limits& limits = options_.limits;
        // The totals cover the whole text, not one document, and include alias copies.
        nodes_ += nodes;
        scalar_bytes_ += scalar_bytes;
        if (nodes_ > limits.max_nodes)
            return fail(mark, fmt::format("the text builds more than {} values", limits.max_nodes));
        if (scalar_bytes_ > limits.max_scalar_bytes)
            return fail(mark, fmt::format("the text's scalars hold more than {} bytes",
                                          limits.max_scalar_bytes));
        return std::nullopt;
    }

    std::optional<Failure> on_alias(const yaml_event_t& event) {
        std::string name(as_view(event.data.alias.anchor));
        auto it = anchors_.find(name);
        if (it == anchors_.end())
            return fail(event.start_mark, fmt::format("unknown anchor '{}' referenced", name));
        const Anchored& anchored = it->second;
        // alias_nodes_ only grows, so the limit bounds all copying across the text: an anchor of
        // 1,000 values aliased 300 times reaches 300,000, past the default of 200,000.
        alias_nodes_ += anchored.nodes;
        if (alias_nodes_ > options_.limits.max_alias_nodes)
            return fail(event.start_mark, fmt::format("aliases expand to more than {} values",
                                                      options_.limits.max_alias_nodes));
        // An alias puts its whole value where it stands: its levels count toward the nesting.
        if (stack_.size() + anchored.height > options_.limits.max_depth)
            return fail(event.start_mark, fmt::format("the text nests deeper than {} levels",
                                                      options_.limits.max_depth));
        if (auto failure = count(event.start_mark, anchored.nodes, anchored.scalar_bytes))
            return failure;
        // The anchored value is copied, so later aliases still find it; merge_key is false here,
        // so an aliased "<<" scalar is never a merge key.
        return deliver(Node{anchored.value, anchored.nodes, anchored.scalar_bytes, false,
                            event.start_mark, anchored.height});
    }

    std::optional<Failure> on_scalar(const yaml_event_t& event) {
        const auto& scalar = event.data.scalar;
        std::string_view text(reinterpret_cast<const char*>(scalar.value), scalar.length);
        Node node;
        node.mark = event.start_mark;
        node.scalar_bytes = text.size();
        if (auto failure = scalar_value(event, text, node))
            return failure;
        if (auto failure = count(event.start_mark, 1, text.size()))
            return failure;
        // The anchor is recorded before the value moves into its parent; a later anchor with the
        // same name replaces it.
        remember(as_view(scalar.anchor), node.value, node.nodes, node.scalar_bytes, 0);
        return deliver(std::move(node));
    }

    // The value of a scalar from its text, its tag and its style: quoted and block scalars
    // are strings, plain ones are resolved, core-schema tags are honoured.
    static std::optional<Failure> scalar_value(const yaml_event_t& event, std::string_view text,
                                               Node& node) {
        const auto& scalar = event.data.scalar;
        std::string_view tag = as_view(scalar.tag);
        // Untagged scalars are resolved only when plain, so a quoted or block scalar stays a
        // string whatever its text.
        if (tag.empty()) {
            bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
            node.merge_key = plain && text == "<<";
            node.value = plain ? resolve_plain_scalar(text) : json(std::string(text));
            return std::nullopt;
        }
        if (!tag.starts_with(core_tag_prefix)) { // "!" and application tags: the text itself
            node.value = std::string(text);
            return std::nullopt;
        }
        std::string_view name = tag.substr(core_tag_prefix.size());
        if (name == "merge" && text == "<<") {
            node.merge_key = true;
            node.value = std::string(text);
            return std::nullopt;
        }
        // Other core tags, such as !!str, and unknown names keep the text as a string.
        if (name != "null" && name != "bool" && name != "int" && name != "float") {
            node.value = std::string(text);
            return std::nullopt;
        }
        json value = resolve_plain_scalar(text);
        // !!int refuses any text that does not resolve to an integer, while !!float accepts an
        // integer and converts it below, so "!!float 3" gives 3.0.
        bool fits = (name == "null" && value.is_null()) || (name == "bool" && value.is_boolean()) ||
                    (name == "int" && (value.is_number_integer())) ||
                    (name == "float" && value.is_number());
        if (!fits)
            // The scalar is not quoted: it may be a secret written with the wrong tag.
            return fail(event.start_mark, fmt::format("a scalar tagged !!{} is not one", name));
        if (name == "float" && !value.is_number_float())
            value = value.get<double>();
        node.value = std::move(value);
        return std::nullopt;
    }

    std::optional<Failure> open(const yaml_event_t& event, bool mapping, std::string_view anchor) {
        // When the parent mapping is waiting for a key, this collection would become that key,
        // which a JSON key cannot hold.
        if (!stack_.empty() && stack_.back().mapping && !stack_.back().have_key)
            return fail(event.start_mark, "a mapping key must be a scalar, not a " +
                                              std::string(mapping ? "mapping" : "sequence"));
        // stack_ holds the open collections, so its size plus one is the depth this collection
        // reaches.
        if (stack_.size() + 1 > options_.limits.max_depth)
            return fail(event.start_mark, fmt::format("the text nests deeper than {} levels",
                                                      options_.limits.max_depth));
        if (auto failure = count(event.start_mark, 1, 0))
            return failure;
        Frame frame;
        frame.mapping = mapping;
        frame.value = mapping ? json::object() : json::array();
        frame.anchor = std::string(anchor);
        frame.mark = event.start_mark;
        stack_.push_back(std::move(frame));
        return std::nullopt;
    }

    std::optional<Failure> close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.mapping) {
            // Keys written in the mapping win over merged ones; earlier merged mappings win over
            // later ones.
            auto& members = frame.value.get_ref<json::object_t&>();
            // try_emplace leaves keys that are already present alone: {a: 1, <<: {a: 2, b: 3}}
            // gives {a: 1, b: 3}, and with <<: [*x, *y] a key found in both takes x's value.
            for (auto& source : frame.merges) {
                for (auto& [key, value] : source.get_ref<json::object_t&>())
                    members.try_emplace(key, std::move(value));
            }
        }
        // The anchor is recorded after the merges, so an alias copies the merged mapping.
        remember(frame.anchor, frame.value, frame.nodes, frame.scalar_bytes, frame.height);
        return deliver(Node{std::move(frame.value), frame.nodes, frame.scalar_bytes, false,
                            frame.mark, frame.height});
    }

    void remember(std::string_view anchor, const json& value, std::size_t nodes,
                  std::size_t scalar_bytes, std::size_t height) {
        if (!anchor.empty())
            anchors_[std::string(anchor)] = Anchored{value, nodes, scalar_bytes, height};
    }

    std::optional<Failure> deliver(Node node) {
        if (stack_.empty()) {
            root_ = std::move(node.value);
            return std::nullopt;
        }
        Frame& parent = stack_.back();
        // A parent is one level taller than its tallest child: a sequence holding a mapping of
        // scalars has height 2.
        parent.height = std::max(parent.height, node.height + 1);
        parent.nodes += node.nodes;
        parent.scalar_bytes += node.scalar_bytes;
        if (!parent.mapping) {
            parent.value.push_back(std::move(node.value));
            return std::nullopt;
        }
        // A mapping receives its children alternately as key and value, and have_key tells which
        // one comes next.
        if (!parent.have_key)
            return take_key(parent, node);
        parent.have_key = false;
        // Several "<<" entries in one mapping all add to merges; the duplicate-key rule does not
        // apply to them.
        if (parent.key_is_merge) {
            parent.key_is_merge = false;
            return take_merge(parent, std::move(node));
        }
        auto& members = parent.value.get_ref<json::object_t&>();
        auto [it, inserted] = members.try_emplace(parent.key);
        // With last_wins, the later value replaces the earlier one. With refuse, the error points
        // at the mark of the repeated key.
        if (!inserted && options_.duplicate_keys == DuplicateKeys::refuse)
            return fail(parent.key_mark,
                        fmt::format("mapping key {} is defined twice", json(parent.key).dump()));
        it->second = std::move(node.value);
        return std::nullopt;
    }

    static std::optional<Failure> take_key(Frame& parent, const Node& node) {
        parent.have_key = true;
        parent.key_mark = node.mark;
        if (node.merge_key) {
            parent.key_is_merge = true;
            return std::nullopt;
        }
        // key_text turns the key's value into JSON key text; when it gives none, the error names
        // the kind of value.
        auto key = key_text(node.value);
        if (!key)
            return fail(node.mark,
                        fmt::format("a {} cannot be a mapping key", type_name(node.value)));
        parent.key = std::move(*key);
        return std::nullopt;
    }

    static std::optional<Failure> take_merge(Frame& parent, Node node) {
        if (node.value.is_object()) {
            parent.merges.push_back(std::move(node.value));
            return std::nullopt;
        }
        if (node.value.is_array()) {
            // Every element is checked before any is moved, so a bad element fails with merges
            // left unchanged.
            for (auto& element : node.value) {
                if (!element.is_object())
                    return fail(node.mark, "a merge key needs a mapping or a sequence of mappings");
            }
            for (auto& element : node.value)
                parent.merges.push_back(std::move(element));
            return std::nullopt;
        }
        return fail(node.mark, "a merge key needs a mapping or a sequence of mappings");
    }

    const ReadOptions& options_;
    bool single_document_;
    std::vector<json> documents_;
    json root_;
    std::vector<Frame> stack_;
    std::map<std::string, Anchored, std::less<>> anchors_;
    std::size_t events_ = 0;
    std::size_t nodes_ = 0;
    std::size_t scalar_bytes_ = 0;
    std::size_t alias_nodes_ = 0;
};

} // namespace

Outcome<std::vector<json>> parse_all(std::string_view text, const ReadOptions& options) {
    return TreeBuilder(options, false).run(text);
}

// Returns the first document, since run has already failed if a second document started.
Outcome<json> parse(std::string_view text, const ReadOptions& options) {
    auto documents = TreeBuilder(options, true).run(text);
    if (!documents)
        return Failure{documents.reason()};
    if (documents->empty())
        return json(nullptr);
    return std::move(documents->front());
}

} // namespace velor::common::yaml
