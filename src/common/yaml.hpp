// The YAML bridge: YAML text to JSON values and back, on libyaml. Scalars are resolved as the
// Kubernetes and Helm readers resolve them (see yaml_scalar.hpp); anchors, aliases and merge
// keys ("<<") are expanded. Every budget that protects memory and time is a clear error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/outcome.hpp"

namespace velor::common::yaml {

// What a mapping that names one key twice means.
enum class DuplicateKeys {
    last_wins, // as the Kubernetes and Helm readers do
    refuse,    // an error naming the key
};

struct Limits {
    std::size_t max_input_bytes = 32 * 1024 * 1024;
    std::size_t max_depth = 256;                     // nested sequences and mappings
    std::size_t max_events = 10'000'000;             // parser events over the whole text
    std::size_t max_nodes = 5'000'000;               // values built, alias copies included
    std::size_t max_scalar_bytes = 64 * 1024 * 1024; // text of all scalars, alias copies included
    // Values copied by expanding aliases: this is what stops "billion laughs" texts, whose few
    // bytes expand into an exponential number of nodes.
    std::size_t max_alias_nodes = 200'000;
};

struct ReadOptions {
    Limits limits;
    DuplicateKeys duplicate_keys = DuplicateKeys::last_wins;
};

// Every document of the text, in order; an empty document ("---" alone) is null, a text without
// documents (nothing or only comments) gives none. Mapping keys are turned into JSON keys as
// `key_text` does; a key that cannot be one (null, a sequence or mapping) is an error.
Outcome<std::vector<nlohmann::json>> parse_all(std::string_view text,
                                               const ReadOptions& options = {});

// The one document of the text: null when it holds none, an error when it holds a second one.
Outcome<nlohmann::json> parse(std::string_view text, const ReadOptions& options = {});

// The value as YAML text in block style: two spaces per level, sequences under a mapping key not
// indented further (as kubectl writes them), empty containers as [] and {}, long lines not
// folded, non-ASCII written as it is. Every string that would read back as another type is
// quoted; multi-line strings become literal blocks where that reads back exactly. Object
// members are written in the value's own order (sorted for json, insertion order for
// ordered_json). Floats that are not finite are written .nan, .inf, -.inf. The text ends with a
// line break. Fails only on strings that are not UTF-8 and values nested absurdly deep.
Outcome<std::string> emit(const nlohmann::json& value);
Outcome<std::string> emit(const nlohmann::ordered_json& value);

} // namespace velor::common::yaml
