/*
 * Reads, checks, writes and stores the audit sink's settings. Parsed JSON is walked by
 * ObjectReader, and every reader in one read writes to a single failure string, so the first
 * problem found is the one reported. read_target and read_auth choose a variant from the "kind"
 * member. check_sink_config applies the naming, URL and auth rules afterwards, so a record that
 * reads cleanly can still be rejected. sink_origin reduces a URL to scheme, host and port so that
 * two targets can be compared as the same server, and load, save and remove handle the settings
 * file inside a given folder.
 */
#include "audit/sink_config.hpp"

#include <array>
#include <cctype>
#include <span>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "commands/args.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/utf8.hpp"

namespace velor::audit {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// read_target treats every kind that is not "elasticsearch" as Loki, so this list is the only
// thing that keeps other kinds out.
constexpr std::array<std::string_view, 2> target_kinds{"elasticsearch", "loki"};
// read_auth handles "none" and "apiKey" explicitly and treats anything else as "basic", so this
// list is what limits auth to these three kinds.
constexpr std::array<std::string_view, 3> auth_kinds{"none", "basic", "apiKey"};
// 1 << 20 is 1,048,576 bytes, the limit passed to read_file_if_exists for the settings file.
constexpr std::size_t settings_cap = 1 << 20;

AppError rule_error(std::string_view message) {
    return AppError::make(ErrorCode::invalid_input, message);
}

// Reads the members of one object; the first failure is kept.
class ObjectReader {
public:
    // The failure string belongs to the caller and is shared by the outer reader and the nested
    // target and auth readers. A non-object value records its error at once, and after that
    // member() returns null for every key.
    ObjectReader(const json& value, std::string& failure) : value_(value), failure_(failure) {
        if (!value.is_object())
            fail(commands::invalid_type(value, "struct"));
    }

    const json* member(std::string_view key) {
        // After any failure, each lookup stops here, so later calls cannot overwrite or add to the
        // first message.
        if (!failure_.empty())
            return nullptr;
        auto it = value_.find(key);
        if (it == value_.end()) {
            fail(commands::missing_field(key));
            return nullptr;
        }
        return &*it;
    }
    bool text(std::string_view key, std::string& out) {
        const json* value = member(key);
        if (value == nullptr)
            return false;
        if (!value->is_string())
            return fail(commands::invalid_type(*value, "a string"));
        out = value->get<std::string>();
        return true;
    }
    bool boolean(std::string_view key, bool& out) {
        const json* value = member(key);
        if (value == nullptr)
            return false;
        if (!value->is_boolean())
            return fail(commands::invalid_type(*value, "a boolean"));
        out = value->get<bool>();
        return true;
    }
    // The comparison is exact, so a kind written "Loki" or "ELASTICSEARCH" fails with
    // unknown_variant.
    bool kind(std::span<const std::string_view> kinds, std::string& out) {
        if (!text("kind", out))
            return false;
        for (auto candidate : kinds)
            if (candidate == out)
                return true;
        return fail(commands::unknown_variant(out, kinds));
    }
    // Always returns false, so a caller can write `return fail(...)` and report failure in one
    // step.
    bool fail(std::string reason) {
        if (failure_.empty())
            failure_ = std::move(reason);
        return false;
    }

private:
    const json& value_;
    std::string& failure_;
};

// The map sorts label names and keeps the last value for a repeated key. A non-string value stops
// the loop and leaves the labels already copied in `out`. The count, name and value rules are
// checked later, in check_target_fields.
bool read_labels(ObjectReader& reader, std::map<std::string, std::string>& out) {
    const json* labels = reader.member("labels");
    if (labels == nullptr)
        return false;
    if (!labels->is_object())
        return reader.fail(commands::invalid_type(*labels, "a map"));
    for (auto it = labels->begin(); it != labels->end(); ++it) {
        if (!it->is_string())
            return reader.fail(commands::invalid_type(*it, "a string"));
        out[it.key()] = it->get<std::string>();
    }
    return true;
}

std::optional<SinkTarget> read_target(const json& value, std::string& failure) {
    ObjectReader reader(value, failure);
    std::string kind;
    if (!reader.kind(target_kinds, kind))
        return std::nullopt;
    if (kind == "elasticsearch") {
        ElasticsearchTarget target;
        // && short-circuits, so a missing "url" means "index" is never read and the failure names
        // "url".
        if (reader.text("url", target.url) && reader.text("index", target.index))
            return target;
        return std::nullopt;
    }
    // kind() accepted only the two target kinds, so reaching this line means the kind is "loki".
    // Any keys that belong to the other kind are ignored.
    LokiTarget target;
    if (reader.text("url", target.url) && read_labels(reader, target.labels))
        return target;
    return std::nullopt;
}

std::optional<SinkAuth> read_auth(const json& value, std::string& failure) {
    ObjectReader reader(value, failure);
    std::string kind;
    if (!reader.kind(auth_kinds, kind))
        return std::nullopt;
    // These kinds carry no fields in the record. Their secret, if any, is kept outside the
    // settings.
    if (kind == "none")
        return NoAuth{};
    if (kind == "apiKey")
        return ApiKeyAuth{};
    BasicAuth auth;
    if (reader.text("username", auth.username))
        return auth;
    return std::nullopt;
}

// Writes the same keys read_target requires, in a fixed order. Loki labels come out in the map's
// byte order of names.
common::OrderedJson target_json(const SinkTarget& target) {
    common::OrderedJson out = common::OrderedJson::object();
    if (const auto* es = std::get_if<ElasticsearchTarget>(&target)) {
        out["kind"] = "elasticsearch";
        out["url"] = es->url;
        out["index"] = es->index;
        return out;
    }
    const auto& loki = std::get<LokiTarget>(target);
    out["kind"] = "loki";
    out["url"] = loki.url;
    // An empty object is written first, so a target with no labels still has a "labels" member,
    // which read_labels requires when the file is read back.
    out["labels"] = common::OrderedJson::object();
    for (const auto& [name, value] : loki.labels)
        out["labels"][name] = value;
    return out;
}

// The final else covers ApiKeyAuth, the only remaining alternative of the variant.
common::OrderedJson auth_json(const SinkAuth& auth) {
    common::OrderedJson out = common::OrderedJson::object();
    if (std::holds_alternative<NoAuth>(auth)) {
        out["kind"] = "none";
    } else if (const auto* basic = std::get_if<BasicAuth>(&auth)) {
        out["kind"] = "basic";
        out["username"] = basic->username;
    } else {
        out["kind"] = "apiKey";
    }
    return out;
}

// Explicit ASCII ranges keep the result independent of the C locale, which std::isalpha would
// consult.
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// ^[a-zA-Z_][a-zA-Z0-9_]{0,62}$
bool is_label_name(std::string_view name) {
    // For example, "app_env" and "_x" pass, "9app" fails on its first character, and a
    // 64-character name fails on length. The loop checks the first character again, which has no
    // effect on the result.
    if (name.empty() || name.size() > 63 || !(is_ascii_letter(name[0]) || name[0] == '_'))
        return false;
    for (char c : name)
        if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_'))
            return false;
    return true;
}

// ^[a-z0-9][a-z0-9._-]{0,254}$
bool is_index_name(std::string_view index) {
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c); };
    // For example, "audit-log.v2" passes, while "Audit" fails on the uppercase first letter, "-x"
    // fails on its first character, and a 256-character name fails on length.
    if (index.empty() || index.size() > 255 || !lower_or_digit(index[0]))
        return false;
    for (char c : index)
        if (!(lower_or_digit(c) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

Status check_target_fields(const SinkTarget& target) {
    if (const auto* loki = std::get_if<LokiTarget>(&target)) {
        // `ok` is combined over every label, so any breach fails the whole set. Eleven labels fail
        // however valid each one is, and one empty or 201-byte value fails as well.
        bool ok = loki->labels.size() <= 10;
        for (const auto& [name, value] : loki->labels)
            ok = ok && is_label_name(name) && !value.empty() && value.size() <= 200;
        if (!ok)
            return rule_error("Loki labels: up to 10, names like app_env, non-empty values.");
        return ok_status();
    }
    // A target that is not Loki must hold ElasticsearchTarget, so std::get cannot throw here.
    if (!is_index_name(std::get<ElasticsearchTarget>(target).index))
        return rule_error("The index name must be lowercase letters, digits, . _ or -.");
    return ok_status();
}

// Each char goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// Every alternative has a `url`, so visit returns a reference into `target`. The reference is
// valid only while `target` lives.
const std::string& target_url(const SinkTarget& target) {
    return std::visit([](const auto& t) -> const std::string& { return t.url; }, target);
}

bool is_loki(const SinkTarget& target) {
    return std::holds_alternative<LokiTarget>(target);
}

bool uses_secret(const SinkAuth& auth) {
    return !std::holds_alternative<NoAuth>(auth);
}

// The order is enabled, then target, then auth. When member() misses, `failure` already holds
// missing_field, so the Failure built from it names the missing key.
common::Outcome<SinkConfig> read_sink_config(const json& value) {
    std::string failure;
    ObjectReader reader(value, failure);
    SinkConfig config;
    if (!reader.boolean("enabled", config.enabled))
        return common::Failure{failure};
    const json* target = reader.member("target");
    auto read = target ? read_target(*target, failure) : std::nullopt;
    if (!read)
        return common::Failure{failure};
    config.target = std::move(*read);
    const json* auth = reader.member("auth");
    auto read_a = auth ? read_auth(*auth, failure) : std::nullopt;
    if (!read_a)
        return common::Failure{failure};
    config.auth = std::move(*read_a);
    return config;
}

// A JSON syntax failure is reported with read_json's reason and never reaches read_sink_config.
common::Outcome<SinkConfig> parse_sink_config(std::string_view text) {
    auto value = common::read_json(text);
    if (!value.ok())
        return common::Failure{value.reason()};
    return read_sink_config(*value);
}

// Uses the same keys and order that read_sink_config expects, so a saved file reads back to an
// equal SinkConfig.
common::OrderedJson sink_config_json(const SinkConfig& config) {
    common::OrderedJson out = common::OrderedJson::object();
    out["enabled"] = config.enabled;
    out["target"] = target_json(config.target);
    out["auth"] = auth_json(config.auth);
    return out;
}

Status check_sink_config(const SinkConfig& config) {
    VELOR_CHECK(check_target_fields(config.target));
    auto url = boost::urls::parse_absolute_uri(target_url(config.target));
    if (!url)
        return rule_error("The URL is not valid.");
    auto scheme = lower(url->scheme());
    if ((scheme != "http" && scheme != "https") || !url->has_authority() ||
        url->encoded_host().empty())
        return rule_error("The URL must start with https:// (or http://).");
    if (url->has_userinfo())
        return rule_error("Put the username in the Basic auth field, not in the URL.");
    // A colon is rejected because apply_sink_auth builds the Basic credential as
    // "username:secret".
    if (const auto* basic = std::get_if<BasicAuth>(&config.auth))
        if (basic->username.empty() || basic->username.find(':') != std::string::npos)
            return rule_error("The username must not be empty or contain ':'.");
    if (uses_secret(config.auth) && scheme != "https")
        return rule_error("A password or key is only sent over https://.");
    return ok_status();
}

std::string_view trim_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    return url;
}

std::optional<std::string> sink_origin(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(trim_trailing_slashes(url));
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
        return std::nullopt;
    auto scheme = lower(parsed->scheme());
    std::string port;
    if (parsed->has_port() && !parsed->port().empty())
        port = std::string(parsed->port());
    else if (scheme == "http")
        port = "80";
    else if (scheme == "https")
        port = "443";
    auto host = lower(std::string(parsed->encoded_host()));
    if (port.empty())
        return scheme + "://" + host;
    return scheme + "://" + host + ":" + port;
}

AppError sink_settings_error(std::string_view error_text, std::string_view step) {
    return AppError::make(ErrorCode::io, "The audit sink settings could not be saved or read.")
        .with_detail(fmt::format("{}: {}", step, error_text));
}

AppError sink_settings_error(const std::error_code& error, std::string_view step) {
    return sink_settings_error(io_error_text(error), step);
}

// There are three outcomes: an io error, an empty optional when the file is absent, or the parsed
// config. The text must be valid UTF-8 before it is parsed.
Result<std::optional<SinkConfig>> load_sink_config(const fs::path& folder) {
    auto path = folder / sink_settings_file;
    auto text = common::read_file_if_exists(path, settings_cap);
    if (!text.ok())
        return sink_settings_error(text.error().detail().value_or(text.error().message()), "read");
    // The inner optional is empty when the file does not exist, which is not an error.
    if (!*text)
        return std::optional<SinkConfig>();
    if (!common::is_valid_utf8(**text))
        return sink_settings_error("stream did not contain valid UTF-8", "read");
    auto config = parse_sink_config(**text);
    if (!config.ok())
        return AppError::make(ErrorCode::invalid_input, "audit-sink.json is not valid.")
            .with_detail(config.reason());
    return std::optional<SinkConfig>(std::move(config).value());
}

// No rules are checked here; save_sink runs check_sink_config before calling this. The folder is
// created with owner-only access before the file is written.
Status save_sink_config(const fs::path& folder, const SinkConfig& config) {
    if (auto created = common::create_folders(folder, common::FileAccess::owner_only);
        !created.ok())
        return sink_settings_error(created.error().detail().value_or(""), "create directory");
    auto written = common::write_file_atomic(folder / sink_settings_file,
                                             common::write_pretty(sink_config_json(config)));
    if (!written.ok())
        return sink_settings_error(written.error().detail().value_or(""), "write");
    return ok_status();
}

// symlink_status looks at the path itself, so a symlink there is removed as a link and its target
// is left alone.
Status remove_sink_config(const fs::path& folder) {
    std::error_code ec;
    auto path = folder / sink_settings_file;
    auto status = fs::symlink_status(path, ec);
    // When the file's existence cannot be determined, nothing is deleted.
    if (ec || !fs::exists(status))
        return ok_status();
    // remove returns false with no error when the file disappeared after the status check, and
    // that case counts as success.
    if (!fs::remove(path, ec) && ec)
        return sink_settings_error(ec, "remove");
    return ok_status();
}

} // namespace velor::audit
