/*
 * Turns JSON into SetupChoices, checks the record against the install rules, and writes it back as
 * ordered JSON for the cluster annotation. Readers return an Outcome, and VELOR_READ passes a
 * failure reason up unchanged, so the first missing or mistyped field ends a read.
 * validate_setup_choices runs the check helpers in a fixed order and stops at the first
 * invalid_input. setup_choices_json writes the same keys that read_setup_choices and read_storage
 * look up, so parse_setup_annotation can read an annotation back. Reading does not apply the
 * rules.
 */
#include "observability/choices.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

#include "common/json_read.hpp"
#include "common/json_write.hpp"

namespace velor::observability {

namespace {

using nlohmann::json;
using common::Failure;
using common::Outcome;

// Every rule failure in this file is invalid_input with a message meant for the user.
AppError invalid(std::string_view message) {
    return AppError::make(ErrorCode::invalid_input, message);
}

// The two failures give different reasons, so the error says whether the field was left out or had
// the wrong type.
Outcome<std::string> read_text_field(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end())
        return Failure{"missing field `" + std::string(key) + "`"};
    if (!it->is_string())
        return Failure{common::json_type_mismatch(*it, "a string")};
    return it->get<std::string>();
}

// An absent key and an explicit null both read as no value, matching optional_json, which writes
// null for an absent text.
Outcome<std::optional<std::string>> read_optional_text(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>{};
    if (!it->is_string())
        return Failure{common::json_type_mismatch(*it, "a string")};
    return std::optional<std::string>(it->get<std::string>());
}

Outcome<bool> read_flag(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end())
        return Failure{"missing field `" + std::string(key) + "`"};
    if (!it->is_boolean())
        return Failure{common::json_type_mismatch(*it, "a boolean")};
    return it->get<bool>();
}

// The type check comes from common::json_integer; this helper only adds the missing-key reason.
Outcome<std::uint32_t> read_u32(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end())
        return Failure{"missing field `" + std::string(key) + "`"};
    return common::json_integer<std::uint32_t>(*it);
}

// Evaluates expr once into a variable named after the source line. On failure it returns the
// reason from the enclosing function; otherwise it moves the value into decl, which may declare a
// new variable or name a field. The name comes from the line, so use it at most once per line.
#define VELOR_READ(decl, expr)                                                                     \
    auto VELOR_CONCAT(read_, __LINE__) = (expr);                                                   \
    if (!VELOR_CONCAT(read_, __LINE__).ok())                                                       \
        return Failure{VELOR_CONCAT(read_, __LINE__).reason()};                                    \
    decl = std::move(VELOR_CONCAT(read_, __LINE__)).value()

// Internally tagged: kind decides which other keys are required, and keys of the other kind are
// ignored. Example: {"kind":"disk","sizeGi":20} gives a DiskStorage with no storage class, while a
// missing sizeGi stops the read.
Outcome<Storage> read_storage(const json& value) {
    if (!value.is_object())
        return Failure{common::json_type_mismatch(value, "internally tagged enum Storage")};
    VELOR_READ(auto kind, read_text_field(value, "kind"));
    if (kind == "disk") {
        DiskStorage disk;
        VELOR_READ(disk.storage_class, read_optional_text(value, "storageClass"));
        VELOR_READ(disk.size_gi, read_u32(value, "sizeGi"));
        return Storage(std::move(disk));
    }
    if (kind == "s3") {
        S3Storage s3;
        VELOR_READ(s3.endpoint, read_text_field(value, "endpoint"));
        VELOR_READ(s3.bucket, read_text_field(value, "bucket"));
        VELOR_READ(s3.region, read_text_field(value, "region"));
        VELOR_READ(s3.secret, read_text_field(value, "secret"));
        VELOR_READ(s3.path_style, read_flag(value, "pathStyle"));
        VELOR_READ(s3.storage_class, read_optional_text(value, "storageClass"));
        return Storage(std::move(s3));
    }
    return Failure{"unknown variant `" + kind + "`, expected `disk` or `s3`"};
}

// An empty text passes, which is why callers test emptiness or length first.
bool all_of_chars(std::string_view text, auto allowed) {
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return allowed(static_cast<unsigned char>(c)); });
}

bool ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Metrics take any count from 3 to 30 days, but only on disk. Logs take only the listed counts, on
// either storage. Example: logs with 5 days is refused, while metrics with 5 days on disk passes.
Status check_retention(const SetupChoices& choices) {
    if (choices.stack == Stack::metrics) {
        if (choices.retention_days < 3 || choices.retention_days > 30)
            return invalid("Keep metrics for 3 to 30 days.");
        if (!std::holds_alternative<DiskStorage>(choices.storage))
            return invalid("Prometheus keeps its data on a disk.");
        return {};
    }
    constexpr std::array<std::uint32_t, 4> allowed{1, 3, 7, 14};
    if (std::find(allowed.begin(), allowed.end(), choices.retention_days) == allowed.end())
        return invalid("Keep logs for 1, 3, 7 or 14 days.");
    return {};
}

// Both bounds are inclusive: 5 and 2048 pass, while 4 and 2049 are refused.
Status check_disk(const DiskStorage& disk) {
    if (disk.size_gi < 5 || disk.size_gi > 2048)
        return invalid("The disk is 5 to 2,048 GiB.");
    if (disk.storage_class)
        return check_kube_name(*disk.storage_class, "StorageClass");
    return {};
}

Status check_s3(const S3Storage& s3) {
    const auto& e = s3.endpoint;
    if (e.empty() || e.size() > 255 || e.find("://") != std::string::npos ||
        !all_of_chars(e, [](unsigned char c) {
            return ascii_alnum(c) || c == '-' || c == '.' || c == ':';
        }))
        return invalid("The S3 endpoint is a host[:port], like minio.example.com:9000.");
    const auto& b = s3.bucket;
    if (b.size() < 3 || b.size() > 63 || !all_of_chars(b, [](unsigned char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        }))
        return invalid("The bucket name is 3 to 63 lower-case letters, digits, - or .");
    const auto& r = s3.region;
    if (r.empty() || r.size() > 64 ||
        !all_of_chars(r, [](unsigned char c) { return ascii_alnum(c) || c == '-'; }))
        return invalid("The region is like us-east-1.");
    VELOR_CHECK(check_kube_name(s3.secret, "Secret"));
    if (s3.storage_class)
        return check_kube_name(*s3.storage_class, "StorageClass");
    return {};
}

// A registry may carry a path, but no scheme and no slash at either end. That lets mirror_image
// join it to an image path with one "/". Example: "registry.example.com/mirror" passes and
// "registry.example.com/" does not.
Status check_registry(const std::string& registry) {
    if (registry.empty() || registry.size() > 255 || registry.find("://") != std::string::npos ||
        registry.front() == '/' || registry.back() == '/' ||
        !all_of_chars(registry, [](unsigned char c) {
            return ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
        }))
        return invalid("The registry is like registry.example.com/mirror (no https://).");
    return {};
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Status check_chart_repo(const std::string& repo) {
    auto parsed = boost::urls::parse_absolute_uri(repo);
    if (!parsed)
        return invalid("The chart repository is not a URL.");
    const auto scheme = lower(parsed->scheme());
    if ((scheme != "https" && scheme != "oci") || parsed->encoded_host().empty() ||
        !parsed->encoded_user().empty() || parsed->has_password() || parsed->has_query())
        return invalid("The chart repository is an https:// or oci:// address without "
                       "credentials.");
    return {};
}

json optional_json(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

} // namespace

std::string_view stack_namespace(Stack stack) {
    return stack == Stack::metrics ? "velor-monitoring" : "velor-loki";
}

std::string_view stack_word(Stack stack) {
    return stack == Stack::metrics ? "metrics" : "logs";
}

// Accepts the plain word, or an object with one key whose value is null. {"logs": null} reads as
// logs, while {"logs": 1} or a two-key object is a type mismatch.
Outcome<Stack> read_stack(const json& value) {
    std::string word;
    if (value.is_string()) {
        word = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin()->is_null()) {
        word = value.begin().key();
    } else {
        return Failure{common::json_type_mismatch(value, "enum Stack")};
    }
    if (word == "metrics")
        return Stack::metrics;
    if (word == "logs")
        return Stack::logs;
    return Failure{"unknown variant `" + word + "`, expected `metrics` or `logs`"};
}

// stack and storage are looked up here, so their absence is reported by name before their own
// readers run. Unknown keys are never consulted.
Outcome<SetupChoices> read_setup_choices(const json& value) {
    if (!value.is_object())
        return Failure{common::json_type_mismatch(value, "struct SetupChoices")};
    SetupChoices choices;
    auto stack = value.find("stack");
    if (stack == value.end())
        return Failure{"missing field `stack`"};
    VELOR_READ(choices.stack, read_stack(*stack));
    auto storage = value.find("storage");
    if (storage == value.end())
        return Failure{"missing field `storage`"};
    VELOR_READ(choices.storage, read_storage(*storage));
    VELOR_READ(choices.retention_days, read_u32(value, "retentionDays"));
    VELOR_READ(choices.registry, read_optional_text(value, "registry"));
    VELOR_READ(choices.pull_secret, read_optional_text(value, "pullSecret"));
    VELOR_READ(choices.chart_repo, read_optional_text(value, "chartRepo"));
    VELOR_READ(choices.alertmanager, read_flag(value, "alertmanager"));
    return choices;
}

// Both ends must be a lower-case letter or a digit, and the middle may also hold - and .; the
// limit counts bytes. Example: "my.secret-1" passes, while "-x", "X" and an empty name fail.
Status check_kube_name(std::string_view name, std::string_view kind) {
    auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    bool ok = !name.empty() && name.size() <= 253 && edge(name.front()) && edge(name.back()) &&
              std::all_of(name.begin(), name.end(),
                          [&](char c) { return edge(c) || c == '-' || c == '.'; });
    if (ok)
        return {};
    return invalid(std::string(kind) + " \"" + std::string(name) +
                   "\" is not a valid Kubernetes name.");
}

// Storage is checked only for its own kind; the else branch is reached for S3Storage, the
// variant's other alternative. Optional fields are checked only when present.
Status validate_setup_choices(const SetupChoices& choices) {
    VELOR_CHECK(check_retention(choices));
    if (const auto* disk = std::get_if<DiskStorage>(&choices.storage)) {
        VELOR_CHECK(check_disk(*disk));
    } else {
        VELOR_CHECK(check_s3(std::get<S3Storage>(choices.storage)));
    }
    if (choices.registry)
        VELOR_CHECK(check_registry(*choices.registry));
    if (choices.pull_secret)
        VELOR_CHECK(check_kube_name(*choices.pull_secret, "Secret"));
    if (choices.chart_repo)
        VELOR_CHECK(check_chart_repo(*choices.chart_repo));
    return {};
}

// ordered_json keeps keys in the order they are set here, not sorted. Both storage kinds always
// write storageClass, as null when absent.
nlohmann::ordered_json setup_choices_json(const SetupChoices& choices) {
    nlohmann::ordered_json storage;
    if (const auto* disk = std::get_if<DiskStorage>(&choices.storage)) {
        storage["kind"] = "disk";
        storage["storageClass"] = optional_json(disk->storage_class);
        storage["sizeGi"] = disk->size_gi;
    } else {
        const auto& s3 = std::get<S3Storage>(choices.storage);
        storage["kind"] = "s3";
        storage["endpoint"] = s3.endpoint;
        storage["bucket"] = s3.bucket;
        storage["region"] = s3.region;
        storage["secret"] = s3.secret;
        storage["pathStyle"] = s3.path_style;
        storage["storageClass"] = optional_json(s3.storage_class);
    }
    nlohmann::ordered_json out;
    out["stack"] = stack_word(choices.stack);
    out["storage"] = std::move(storage);
    out["retentionDays"] = choices.retention_days;
    out["registry"] = optional_json(choices.registry);
    out["pullSecret"] = optional_json(choices.pull_secret);
    out["chartRepo"] = optional_json(choices.chart_repo);
    out["alertmanager"] = choices.alertmanager;
    return out;
}

std::string setup_annotation_json(const SetupChoices& choices) {
    return common::write_compact(setup_choices_json(choices));
}

// Unparsable text and a well-formed record of the wrong shape both give nullopt, and the reason is
// dropped.
std::optional<SetupChoices> parse_setup_annotation(std::string_view text) {
    auto value = common::read_json(text);
    if (!value.ok())
        return std::nullopt;
    auto choices = read_setup_choices(*value);
    if (!choices.ok())
        return std::nullopt;
    return std::move(choices).value();
}

// Different alternatives compare unequal. The same alternative compares field by field, so a
// changed storage class alone makes them differ.
bool same_storage(const Storage& a, const Storage& b) {
    return a == b;
}

} // namespace velor::observability
