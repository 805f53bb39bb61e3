// What the user decides about installing one observability stack (the metrics stack or the
// logs stack): the record, its readers, the rules it must pass before anything is planned or
// installed, and the compact JSON form in which an installed stack keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "error.hpp"

namespace velor::observability {

enum class Stack : std::uint8_t { metrics, logs };

// The prefix of the program's own label and annotation keys in a cluster.
inline constexpr std::string_view label_domain = "velor.dev";
inline constexpr std::string_view managed_label = "velor.dev/managed";
inline constexpr std::string_view setup_annotation = "velor.dev/setup";
inline constexpr std::string_view enforce_label = "pod-security.kubernetes.io/enforce";

// "velor-monitoring" for metrics, "velor-loki" for logs.
std::string_view stack_namespace(Stack stack);
// "metrics" or "logs".
std::string_view stack_word(Stack stack);
// "metrics", "logs", or an object whose single key is one of them with a null value.
common::Outcome<Stack> read_stack(const nlohmann::json& value);

struct DiskStorage {
    std::optional<std::string> storage_class;
    std::uint32_t size_gi = 0;
    bool operator==(const DiskStorage&) const = default;
};

struct S3Storage {
    std::string endpoint;
    std::string bucket;
    std::string region;
    std::string secret;
    bool path_style = false;
    std::optional<std::string> storage_class;
    bool operator==(const S3Storage&) const = default;
};

using Storage = std::variant<DiskStorage, S3Storage>;

struct SetupChoices {
    Stack stack = Stack::metrics;
    Storage storage;
    std::uint32_t retention_days = 0;
    std::optional<std::string> registry;
    std::optional<std::string> pull_secret;
    std::optional<std::string> chart_repo;
    bool alertmanager = false;
    bool operator==(const SetupChoices&) const = default;
};

// The readers of the command argument and of the annotation: unknown keys are skipped; a
// missing required key, a wrong type or an integer outside 32 bits is refused.
common::Outcome<SetupChoices> read_setup_choices(const nlohmann::json& value);

// The first broken rule as invalid_input, in the order: retention, storage kind, disk or S3
// fields, registry, pull secret, chart repository. Reads nothing but the record.
Status validate_setup_choices(const SetupChoices& choices);

// A Kubernetes name: 1 to 253 bytes of a-z, 0-9, "-" and ".", starting and ending with a letter
// or digit; else invalid_input `<kind> "<name>" is not a valid Kubernetes name.`.
Status check_kube_name(std::string_view name, std::string_view kind);

// The record as compact JSON, keys in declaration order, absent texts as null.
std::string setup_annotation_json(const SetupChoices& choices);
// The same as a JSON value with keys in that order, for larger answers.
nlohmann::ordered_json setup_choices_json(const SetupChoices& choices);
// The annotation text read back; nothing when it is not a valid record.
std::optional<SetupChoices> parse_setup_annotation(std::string_view text);

// Whether two storages are the same install target (kind and every field equal).
bool same_storage(const Storage& a, const Storage& b);

} // namespace velor::observability
