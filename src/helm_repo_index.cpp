// Repository indexes: read from Helm's cache folder as the YAML streams (only the fields the
// chart views use are kept, so a large index costs little more than its charts' texts), held
// once per file in HelmRepos, refreshed over HTTP into the same files.
#include <openssl/crypto.h>
#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/http_status.hpp"
#include "common/json_write.hpp"
#include "common/rfc3339.hpp"
#include "common/utf8.hpp"
#include "common/yaml_scalar.hpp"
#include "helm_repos.hpp"
#include "logging.hpp"
#include "net/http_client.hpp"
#include "net/shared_client.hpp"
#include "runtime/gather.hpp"
#include "runtime/runtime.hpp"

namespace velor {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::awaitable;
using common::Failure;
using common::OrderedJson;
using nlohmann::json;

namespace {

constexpr std::string_view log_target = "velor_lib::helm_repos";
// Limits on one parse, counted over the whole text in IndexReader::next: parse events, values
// built (scalars, collection starts, aliases) and total scalar bytes. max_index_depth bounds
// nesting only inside values that skip_value passes over.
constexpr std::size_t max_index_events = 200'000'000;
constexpr std::size_t max_index_nodes = 50'000'000;
constexpr std::size_t max_index_scalar_bytes = 512ull * 1024 * 1024;
constexpr std::size_t max_index_depth = 256;
// At most this many index downloads run at once in refresh_repo_indexes.
constexpr std::size_t max_downloads = 4;

struct Scalar {
    std::string text;
    bool plain = false;
    // A scalar is null only when it is plain and untagged. `icon: ~` or an empty value reads as
    // null, while `icon: "null"` or a tagged scalar keeps its text.
    bool is_null() const {
        return plain &&
               (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
    }
};

// The events of one YAML text, pulled one at a time; only the parts of the document the
// index keeps are turned into values.
class IndexReader {
public:
    // ok_ records whether libyaml set the parser up. read() refuses to run and the destructor
    // skips yaml_parser_delete when it did not.
    IndexReader() { ok_ = yaml_parser_initialize(&parser_) != 0; }
    ~IndexReader() {
        clear_event();
        if (ok_)
            yaml_parser_delete(&parser_);
    }
    IndexReader(const IndexReader&) = delete;
    IndexReader& operator=(const IndexReader&) = delete;

    // libyaml does not copy the input string, so the text must outlive read().
    void from_text(std::string_view text) {
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    // The reader does not own the file; parse_repo_index_file closes it after read().
    void from_file(std::FILE* file) {
        file_ = file;
        yaml_parser_set_input(&parser_, &IndexReader::read_file, this);
    }

    common::Outcome<RepoIndex> read() {
        if (!ok_)
            return Failure{"yaml: the parser could not start"};
        RepoIndex index;
        if (auto failure = read_stream(index))
            return Failure{*failure};
        return index;
    }

private:
    using Problem = std::optional<std::string>;

    // libyaml's read callback, capped so that at most max_index_bytes are taken from the file.
    // Once the cap is reached it reports zero bytes, which libyaml takes as the end of input, so a
    // longer file is parsed only up to the cap. A stream error returns 0, which libyaml reports as
    // a read failure.
    static int read_file(void* data, unsigned char* buffer, size_t size, size_t* length) {
        auto* self = static_cast<IndexReader*>(data);
        const std::size_t left = max_index_bytes - std::min(self->read_bytes_, max_index_bytes);
        const auto wanted = std::min(size, left);
        *length = wanted == 0 ? 0 : std::fread(buffer, 1, wanted, self->file_);
        self->read_bytes_ += *length;
        return std::ferror(self->file_) ? 0 : 1;
    }

    // Each parsed event owns memory; this frees the current one exactly once, before the next
    // parse and on destruction.
    void clear_event() {
        if (has_event_)
            yaml_event_delete(&event_);
        has_event_ = false;
    }

    // libyaml marks are zero-based; this shows them one-based, at the start of the current event.
    std::string where(std::string_view reason) const {
        return fmt::format("yaml: line {}, column {}: {}", event_.start_mark.line + 1,
                           event_.start_mark.column + 1, reason);
    }

    // Every event passes through here, including those of skipped values, so the counters cover
    // the whole text. Exceeding any limit ends the read with a problem located at that event.
    Problem next() {
        clear_event();
        if (!yaml_parser_parse(&parser_, &event_)) {
            std::string problem = parser_.problem ? parser_.problem : "unknown problem";
            return fmt::format("yaml: line {}, column {}: {}", parser_.problem_mark.line + 1,
                               parser_.problem_mark.column + 1, problem);
        }
        has_event_ = true;
        if (++events_ > max_index_events)
            return where("the index has too many parse events");
        if (event_.type == YAML_SCALAR_EVENT || event_.type == YAML_SEQUENCE_START_EVENT ||
            event_.type == YAML_MAPPING_START_EVENT || event_.type == YAML_ALIAS_EVENT)
            if (++nodes_ > max_index_nodes)
                return where("the index builds too many values");
        if (event_.type == YAML_SCALAR_EVENT) {
            scalar_bytes_ += event_.data.scalar.length;
            if (scalar_bytes_ > max_index_scalar_bytes)
                return where("the index's scalars hold too many bytes");
        }
        return std::nullopt;
    }

    Problem expect(yaml_event_type_t type, std::string_view what) {
        if (auto problem = next())
            return problem;
        if (event_.type != type)
            return where(fmt::format("expected {}", what));
        return std::nullopt;
    }

    // Only scalars and collection starts carry an anchor; any other event gives an empty view.
    std::string_view anchor() const {
        const yaml_char_t* text = nullptr;
        if (event_.type == YAML_SCALAR_EVENT)
            text = event_.data.scalar.anchor;
        else if (event_.type == YAML_SEQUENCE_START_EVENT)
            text = event_.data.sequence_start.anchor;
        else if (event_.type == YAML_MAPPING_START_EVENT)
            text = event_.data.mapping_start.anchor;
        return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
    }

    // The scalar of the current event (or the scalar an alias names); nullopt with a
    // problem for anything else.
    Problem current_scalar(Scalar& out, std::string_view what) {
        // An alias resolves only to a scalar anchored earlier, because only scalars are recorded.
        // An alias to a mapping or sequence is therefore refused wherever a scalar is wanted.
        if (event_.type == YAML_ALIAS_EVENT) {
            std::string name(reinterpret_cast<const char*>(event_.data.alias.anchor));
            auto it = scalar_anchors_.find(name);
            if (it == scalar_anchors_.end())
                return where(fmt::format("{} must be a scalar", what));
            out = it->second;
            return std::nullopt;
        }
        if (event_.type != YAML_SCALAR_EVENT)
            return where(fmt::format("{} must be a scalar", what));
        const auto& scalar = event_.data.scalar;
        out.text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
        // A tag makes the scalar non-plain, so `!!str ~` stays the text `~` and is not read as
        // null.
        out.plain = scalar.style == YAML_PLAIN_SCALAR_STYLE && !scalar.tag;
        // Anchors are recorded even inside skipped values, because skip_value reads scalars
        // through here. A later anchor with the same name replaces the earlier one.
        if (auto name = anchor(); !name.empty())
            scalar_anchors_[std::string(name)] = out;
        return std::nullopt;
    }

    // Skips the value whose first event is current.
    Problem skip_value() {
        if (event_.type == YAML_SCALAR_EVENT) {
            Scalar ignored;
            return current_scalar(ignored, "a value");
        }
        // An alias is a single event, so nothing more needs to be consumed.
        if (event_.type == YAML_ALIAS_EVENT)
            return std::nullopt;
        if (event_.type != YAML_SEQUENCE_START_EVENT && event_.type != YAML_MAPPING_START_EVENT)
            return where("expected a value");
        // Counts open collections until the matching end brings depth back to zero. Nesting past
        // max_index_depth inside the skipped value is refused.
        std::size_t depth = 1;
        while (depth > 0) {
            if (auto problem = next())
                return problem;
            switch (event_.type) {
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
                if (++depth > max_index_depth)
                    return where("the index is nested too deeply");
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                --depth;
                break;
            case YAML_SCALAR_EVENT: {
                Scalar ignored;
                if (auto problem = current_scalar(ignored, "a value"))
                    return problem;
                break;
            }
            default:
                break;
            }
        }
        return std::nullopt;
    }

    // Walks a mapping whose start event is current: `on_key(key)` is called with the value's
    // first event current and consumes the value. A key given twice is refused.
    template <class OnKey> Problem walk_mapping(std::string_view what, OnKey on_key) {
        // Uniqueness is checked per mapping by the key's text, so an alias key whose scalar
        // repeats an earlier key also counts as a duplicate.
        std::unordered_set<std::string> seen;
        for (;;) {
            if (auto problem = next())
                return problem;
            if (event_.type == YAML_MAPPING_END_EVENT)
                return std::nullopt;
            Scalar key;
            if (auto problem = current_scalar(key, fmt::format("a key of {}", what)))
                return problem;
            if (!seen.insert(key.text).second)
                return where(fmt::format("duplicate key `{}` in {}", key.text, what));
            // Moves to the value's first event before on_key. on_key must consume the whole value,
            // so that the next turn of the loop lands on a key or on the mapping's end.
            if (auto problem = next())
                return problem;
            if (auto problem = on_key(key.text))
                return problem;
        }
    }

    // A null value, or a collection of the wanted kind (its start event current after).
    Problem null_or(yaml_event_type_t start, std::string_view what, bool& is_null) {
        // On a collection start the event stays current for the caller's walk. Otherwise the
        // scalar is consumed and must be null, so `maintainers: ~` is accepted while `maintainers:
        // x` is refused.
        is_null = false;
        if (event_.type == start)
            return std::nullopt;
        Scalar value;
        if (auto problem = current_scalar(value, what))
            return problem;
        if (!value.is_null())
            return where(fmt::format("{} has the wrong type", what));
        is_null = true;
        return std::nullopt;
    }

    Problem read_text(std::string& out, std::string_view what) {
        Scalar value;
        if (auto problem = current_scalar(value, what))
            return problem;
        // A null becomes the empty string, so fields never hold `~` or `null` taken from a plain
        // scalar.
        out = value.is_null() ? std::string() : std::move(value.text);
        return std::nullopt;
    }

    // Walks a sequence (or a null) whose first event is current: `on_item()` is called with
    // each item's first event current and consumes the item.
    template <class OnItem> Problem walk_sequence(std::string_view what, OnItem on_item) {
        bool is_null = false;
        // A null sequence leaves the output untouched.
        if (auto problem = null_or(YAML_SEQUENCE_START_EVENT, what, is_null); problem || is_null)
            return problem;
        for (;;) {
            if (auto problem = next())
                return problem;
            if (event_.type == YAML_SEQUENCE_END_EVENT)
                return std::nullopt;
            if (auto problem = on_item())
                return problem;
        }
    }

    // A mapping item of a sequence; a null item reads as one with every field at its default.
    template <class OnKey> Problem read_mapping_item(std::string_view what, OnKey on_key) {
        bool is_null = false;
        if (auto problem = null_or(YAML_MAPPING_START_EVENT, what, is_null); problem || is_null)
            return problem;
        return walk_mapping(what, on_key);
    }

    Problem read_texts(std::vector<std::string>& out, std::string_view what) {
        // The element is added before it is read, so a null item appears as an empty string.
        return walk_sequence(what, [&] { return read_text(out.emplace_back(), what); });
    }

    Problem read_maintainers(std::vector<Maintainer>& out) {
        return walk_sequence("maintainers", [&] {
            // The maintainer is appended before its mapping is read. A null item leaves one with
            // an empty name and email, and keys other than name and email are skipped.
            auto& maintainer = out.emplace_back();
            return read_mapping_item("a maintainer", [&](const std::string& key) {
                if (key == "name")
                    return read_text(maintainer.name, "name");
                if (key == "email")
                    return read_text(maintainer.email, "email");
                return skip_value();
            });
        });
    }

    Problem read_entry(RepoEntry& entry) {
        return read_mapping_item("a chart version", [&](const std::string& key) -> Problem {
            if (key == "version")
                return read_text(entry.version, "version");
            if (key == "appVersion")
                return read_text(entry.app_version, "appVersion");
            if (key == "description")
                return read_text(entry.description, "description");
            if (key == "home")
                return read_text(entry.home, "home");
            if (key == "icon")
                return read_text(entry.icon, "icon");
            // created keeps its raw text without checking its format; a null leaves it empty.
            if (key == "created") {
                Scalar value;
                if (auto problem = current_scalar(value, "created"))
                    return problem;
                if (value.is_null())
                    entry.created.reset();
                else
                    entry.created = std::move(value.text);
                return std::nullopt;
            }
            if (key == "deprecated") {
                Scalar value;
                if (auto problem = current_scalar(value, "deprecated"))
                    return problem;
                // Only a plain scalar goes through YAML type resolution. A quoted `"true"` stays a
                // string and is refused, while a null reads as false.
                auto resolved =
                    value.plain ? common::yaml::resolve_plain_scalar(value.text) : json(value.text);
                if (resolved.is_null()) {
                    entry.deprecated = false;
                    return std::nullopt;
                }
                if (!resolved.is_boolean())
                    return where("deprecated must be true or false");
                entry.deprecated = resolved.get<bool>();
                return std::nullopt;
            }
            if (key == "sources")
                return read_texts(entry.sources, "sources");
            if (key == "keywords")
                return read_texts(entry.keywords, "keywords");
            if (key == "maintainers")
                return read_maintainers(entry.maintainers);
            return skip_value();
        });
    }

    Problem read_versions(std::vector<RepoEntry>& out) {
        return walk_sequence("a chart's versions", [&] { return read_entry(out.emplace_back()); });
    }

    Problem read_entries(RepoIndex& index) {
        bool is_null = false;
        if (auto problem = null_or(YAML_MAPPING_START_EVENT, "entries", is_null);
            problem || is_null)
            return problem;
        return walk_mapping("entries", [&](const std::string& chart) {
            // operator[] creates the chart's list, so a chart given with a null or empty version
            // list still appears with no versions. A chart named twice is already refused by
            // walk_mapping.
            return read_versions(index.entries[chart]);
        });
    }

    // An empty stream, or a document whose root is null, gives an index with no charts. Any
    // top-level key other than entries is skipped, though the skipped keys still count toward the
    // limits.
    Problem read_stream(RepoIndex& index) {
        if (auto problem = expect(YAML_STREAM_START_EVENT, "the start of the text"))
            return problem;
        if (auto problem = next())
            return problem;
        if (event_.type == YAML_STREAM_END_EVENT)
            return std::nullopt;
        if (event_.type != YAML_DOCUMENT_START_EVENT)
            return where("expected a document");
        if (auto problem = next())
            return problem;
        bool is_null = false;
        if (auto problem = null_or(YAML_MAPPING_START_EVENT, "the index", is_null))
            return problem;
        if (!is_null)
            if (auto problem = walk_mapping("the index", [&](const std::string& key) {
                    return key == "entries" ? read_entries(index) : skip_value();
                }))
                return problem;
        if (auto problem = expect(YAML_DOCUMENT_END_EVENT, "the end of the document"))
            return problem;
        if (auto problem = next())
            return problem;
        if (event_.type != YAML_STREAM_END_EVENT)
            return where("the index holds more than one document");
        return std::nullopt;
    }

    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool ok_ = false;
    bool has_event_ = false;
    std::FILE* file_ = nullptr;
    std::size_t read_bytes_ = 0;
    std::size_t events_ = 0;
    std::size_t nodes_ = 0;
    std::size_t scalar_bytes_ = 0;
    // Copies of anchored scalars keyed by anchor name, kept so that aliases can still be resolved
    // after the anchor's event is freed.
    std::unordered_map<std::string, Scalar> scalar_anchors_;
};

// nullopt when the file is missing or its time cannot be read; callers treat that as having no
// cached index.
std::optional<FileStamp> modified_time(const fs::path& path) {
    std::error_code ec;
    auto time = fs::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    return time;
}

// Replaces each occurrence of the repository password in an error text with `***`, resuming the
// search just after each inserted `***`. An empty password is left alone, since finding an empty
// string would match at every position.
std::string mask_password(std::string text, const Repo& repo) {
    if (!repo.password || repo.password->empty())
        return text;
    const auto& secret = repo.password->reveal();
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

struct AddressCredentials {
    std::string address;              // without its user information
    std::optional<std::string> basic; // base64 of "user:password" written into the address
};

// Moves user information out of the address into a Basic value; for example, a user `u` with no
// password gives the base64 of `u:`. The intermediate copies of the pair, the user and the
// password are overwritten with OPENSSL_cleanse before returning.
AddressCredentials address_credentials(const std::string& address) {
    auto split = split_address_user_info(address);
    if (!split.username)
        return {address, std::nullopt};
    std::string pair = *split.username + ":" + split.password.value_or("");
    AddressCredentials out{std::move(split.address), common::base64_encode(pair)};
    for (auto* text : {&pair, &*split.username})
        OPENSSL_cleanse(text->data(), text->size());
    if (split.password)
        OPENSSL_cleanse(split.password->data(), split.password->size());
    return out;
}

// One client serves all downloads of a refresh. It has a 90-second total timeout, follows
// redirects until more than ten addresses have been visited, and uses the repos' CA and the
// current proxy, if any. A proxy address that does not parse fails the whole refresh as invalid
// input.
Result<net::HttpClient> download_client(const HelmRepos& repos) {
    net::ClientSettings settings;
    settings.total_timeout = std::chrono::seconds(90);
    settings.redirects = [](const std::string&, const std::vector<std::string>& visited) {
        if (visited.size() > 10)
            return net::RedirectDecision{net::RedirectAction::fail, "too many redirects"};
        return net::RedirectDecision{net::RedirectAction::follow, ""};
    };
    settings.tls.ca_pem = repos.trusted_ca();
    if (auto proxy = net::current_proxy()) {
        auto parsed = net::parse_proxy_url(*proxy);
        if (!parsed.ok())
            return AppError::make(ErrorCode::invalid_input, "The proxy address is not valid.")
                .with_detail(parsed.error().text());
        settings.proxy = std::move(parsed).value();
    }
    auto client = net::HttpClient::build(std::move(settings));
    if (!client.ok())
        return AppError::make(ErrorCode::internal, "HTTP client not built.")
            .with_detail(client.error().text());
    return std::move(client).value();
}

// Stores a downloaded body that parses as an index over the cached one; the parsed index
// goes into the cache so that the next load does not read the file again.
std::optional<std::string> store_index(HelmRepos& repos, const Repo& repo, const fs::path& temp) {
    const auto target = helm_index_path(repo.name);
    // The download is parsed before it replaces anything, so a body that is not an index never
    // overwrites the cached index; such a temporary file is removed.
    auto parsed = parse_repo_index_file(temp);
    if (!parsed.ok()) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return "the download is not a chart index, the cached one is kept: " + parsed.reason();
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec)
        return "cache: " + io_error_text(ec);
    // The parsed index is stored under the target's new write time, which is what load_repo_index
    // compares. If that time cannot be read nothing is stored, and the next load parses the file
    // itself.
    if (auto modified = modified_time(target))
        repos.store(target, {*modified, std::make_shared<const RepoIndex>(std::move(*parsed))});
    return std::nullopt;
}

awaitable<std::optional<std::string>> download_repo_index(HelmRepos& repos, asio::thread_pool& pool,
                                                          const net::HttpClient& client,
                                                          const Repo& repo) {
    if (repo.url.starts_with("oci://"))
        co_return "OCI registries have no chart index (as in Helm).";
    std::string address = repo.url;
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    address += "/index.yaml";
    net::Request request;
    auto credentials = address_credentials(address);
    request.url = std::move(credentials.address);
    const bool secure = request.url.starts_with("https://");
    // Credentials never travel in the clear; the client keeps them off other origins.
    if ((credentials.basic || !repo.username.empty()) && !secure)
        co_return "a user name and password are only sent over https";
    if (credentials.basic)
        request.headers.emplace_back("Authorization", "Basic " + *credentials.basic);
    if (!repo.username.empty()) {
        std::string pair =
            repo.username + ":" + (repo.password ? repo.password->reveal() : std::string());
        request.headers.emplace_back("Authorization", "Basic " + common::base64_encode(pair));
        OPENSSL_cleanse(pair.data(), pair.size());
    }
    auto response = co_await client.send(std::move(request));
    if (!response.ok())
        co_return "not reachable: " + mask_password(response.error().text(), repo);
    if (response->status < 200 || response->status > 299)
        co_return "the server answered " + http_status_text(response->status);
    // A declared length over the cap stops before any file is opened. The streamed count below
    // also catches bodies with no Content-Length or longer than declared.
    if (auto length = response->content_length(); length && *length > max_index_bytes)
        co_return "the index is larger than 200 MiB";
    const auto folder = helm_repo_cache_dir();
    auto made = common::create_folders(folder, common::FileAccess::ordinary);
    if (!made.ok())
        co_return "cache folder: " + made.error().detail().value_or(made.error().message());
    // The body goes into a temporary file beside the target, and store_index moves it over the
    // cached index only after it parses.
    auto temp = helm_index_path(repo.name);
    temp += ".velor-tmp";
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out)
        co_return "cache: " + temp.string() + " cannot be written";
    std::size_t received = 0;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk.ok())
            co_return "download failed: " + mask_password(chunk.error().text(), repo);
        if (!*chunk)
            break;
        received += (*chunk)->size();
        if (received > max_index_bytes) {
            out.close();
            std::error_code ignored;
            fs::remove(temp, ignored);
            co_return "the index is larger than 200 MiB";
        }
        out.write((*chunk)->data(), static_cast<std::streamsize>((*chunk)->size()));
    }
    out.close();
    // Write failures during streaming show only in the stream state, which is checked once after
    // close.
    if (!out)
        co_return "cache: " + temp.string() + " cannot be written";
    // Parsing a large index can take long, so it runs on the pool.
    co_return co_await runtime::run_blocking(pool, [&] { return store_index(repos, repo, temp); });
}

// The file time is converted to system time and written as RFC 3339 UTC, with trailing fraction
// digits trimmed.
std::optional<std::string> updated_text(FileStamp stamp) {
    auto system = std::chrono::file_clock::to_sys(stamp);
    return common::format_rfc3339(
        common::UtcTime::from(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(system)),
        common::FractionDigits::trimmed);
}

} // namespace

// A status with a standard phrase gives text like `404 Not Found`; a code without a known phrase
// gives only its number.
std::string http_status_text(int status) {
    auto phrase = common::standard_reason_phrase(status);
    return std::to_string(status) + (phrase ? " " + std::string(*phrase) : std::string());
}

common::Outcome<RepoIndex> parse_repo_index_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    IndexReader reader;
    reader.from_text(text);
    return reader.read();
}

// The file is fed to libyaml in chunks through IndexReader::read_file rather than read whole. The
// two failure prefixes tell an unreadable cache apart from a damaged one.
common::Outcome<RepoIndex> parse_repo_index_file(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return Failure{"cached index: " + io_error_text({errno, std::generic_category()})};
    // libyaml skips a leading byte-order mark itself.
    IndexReader reader;
    reader.from_file(file);
    auto read = reader.read();
    std::fclose(file);
    if (!read.ok())
        return Failure{"cached index is damaged: " + read.reason()};
    return read;
}

// A hit needs exactly the write time recorded when the entry was stored. Any rewrite of the file,
// whether by a refresh here or by another program, makes the entry stale and forces a new parse.
std::optional<LoadedIndex> HelmRepos::cached(const fs::path& path, FileStamp modified) const {
    std::lock_guard lock(mutex_);
    auto it = indexes_.find(path);
    if (it == indexes_.end() || it->second.modified != modified)
        return std::nullopt;
    return it->second;
}

void HelmRepos::store(const fs::path& path, LoadedIndex loaded) {
    std::lock_guard lock(mutex_);
    // The latest load of a path replaces the earlier entry.
    indexes_.insert_or_assign(path, std::move(loaded));
}

// The index is shared through a pointer to const, so every caller reads the same parsed copy
// without holding the lock.
common::Outcome<LoadedIndex> load_repo_index(HelmRepos& repos, const fs::path& path) {
    auto modified = modified_time(path);
    if (!modified)
        return Failure{"no cached index yet"};
    if (auto cached = repos.cached(path, *modified))
        return *cached;
    auto parsed = parse_repo_index_file(path);
    if (!parsed.ok())
        return Failure{parsed.reason()};
    LoadedIndex loaded{*modified, std::make_shared<const RepoIndex>(std::move(parsed).value())};
    repos.store(path, loaded);
    return loaded;
}

// force always refreshes. Otherwise a refresh happens only when refresh is asked and the cached
// file is missing, dated in the future, or older than an hour. Example: a file written 59 minutes
// ago gives false, and one written 61 minutes ago gives true.
bool needs_index_refresh(bool force, bool refresh, const Repo& repo,
                         std::chrono::system_clock::time_point now) {
    if (force)
        return true;
    if (!refresh)
        return false;
    auto modified = modified_time(helm_index_path(repo.name));
    if (!modified)
        return true;
    auto written = std::chrono::file_clock::to_sys(*modified);
    if (written > now)
        return true;
    return now - written > std::chrono::seconds(3600);
}

awaitable<Result<std::map<std::string, std::string>>>
refresh_repo_indexes(HelmRepos& repos, asio::thread_pool& pool, const std::vector<Repo>& list,
                     bool refresh, bool force) {
    std::map<std::string, std::string> outcome;
    std::vector<const Repo*> due;
    const auto now = std::chrono::system_clock::now();
    for (const auto& repo : list)
        if (needs_index_refresh(force, refresh, repo, now))
            due.push_back(&repo);
    // With nothing due no client is built, so a bad proxy setting does not fail a plain listing.
    if (due.empty())
        co_return outcome;
    VELOR_CO_TRY(auto client, download_client(repos));
    // At most max_downloads run at once. Results come back in the order of due: nullopt on
    // success, or the failure text.
    auto results = co_await runtime::gather_bounded<std::optional<std::string>>(
        due.size(), max_downloads,
        [&](std::size_t i) { return download_repo_index(repos, pool, client, *due[i]); });
    // Only failures enter the outcome, keyed by repository name.
    for (std::size_t i = 0; i < due.size(); ++i) {
        const auto& failure = results[i];
        if (!failure)
            continue;
        log::warn(log_target, "helm repository not refreshed",
                  {{"repo", due[i]->name}, {"error", *failure}});
        outcome[due[i]->name] = *failure;
    }
    co_return outcome;
}

awaitable<Result<OrderedJson>> list_charts(HelmRepos& repos, asio::thread_pool& pool, bool refresh,
                                           bool force) {
    auto path = helm_repo_config_path();
    if (!path)
        co_return AppError::make(ErrorCode::not_found, "The Helm configuration folder is unknown.");
    VELOR_CO_TRY(auto file,
                 co_await runtime::run_blocking(pool, [&] { return read_helm_repos(*path); }));
    VELOR_CO_TRY(auto refreshed,
                 co_await refresh_repo_indexes(repos, pool, file.repositories, refresh, force));
    // Indexes are loaded in the order of the repositories file, so loaded[i] pairs with
    // repositories[i]. A failed refresh still leaves any earlier cached index to load.
    auto loaded = co_await runtime::run_blocking(pool, [&] {
        std::vector<common::Outcome<LoadedIndex>> results;
        for (const auto& repo : file.repositories)
            results.push_back(load_repo_index(repos, helm_index_path(repo.name)));
        return results;
    });
    struct Row {
        std::string name;
        std::string repo;
        OrderedJson value;
    };
    std::vector<Row> rows;
    auto statuses = OrderedJson::array();
    // Counts are capped at this value before they go into the JSON.
    constexpr std::uint64_t u32_max = 0xFFFFFFFFull;
    for (std::size_t i = 0; i < file.repositories.size(); ++i) {
        const auto& repo = file.repositories[i];
        std::optional<std::string> updated;
        std::uint64_t charts = 0;
        std::optional<std::string> error;
        if (loaded[i].ok()) {
            const auto& index = *loaded[i]->index;
            for (const auto& [chart, entries] : index.entries) {
                if (entries.empty())
                    continue;
                // Each chart's row shows its first listed version and how many versions it has; a
                // chart with an empty version list gets no row.
                const auto& first = entries.front();
                rows.push_back(
                    {chart, repo.name,
                     common::OrderedObject()
                         .add("repo", repo.name)
                         .add("name", chart)
                         .add("version", first.version)
                         .add("appVersion", first.app_version)
                         .add("description", first.description)
                         .add("deprecated", first.deprecated)
                         .add("versions", std::min<std::uint64_t>(entries.size(), u32_max))
                         .add("created", first.created)
                         .add("home", first.home)
                         .add("hasIcon", !first.icon.empty())
                         .value()});
            }
            updated = updated_text(loaded[i]->modified);
            charts = std::min<std::uint64_t>(index.entries.size(), u32_max);
        } else {
            error = loaded[i].reason();
        }
        // A refresh failure replaces any load error in that repository's status, while the charts
        // of its older cached index, if one loaded, are still listed. Erasing it reports the
        // failure only for the first repository with that name.
        if (auto it = refreshed.find(repo.name); it != refreshed.end()) {
            error = it->second;
            refreshed.erase(it);
        }
        statuses.push_back(common::OrderedObject()
                               .add("name", repo.name)
                               .add("url", display_repo_url(repo.url))
                               .add("updated", updated)
                               .add("charts", charts)
                               .add("error", error)
                               .value());
    }
    // Rows are ordered by chart name and then by repository name, so the same chart from several
    // repositories stays together.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return std::tie(a.name, a.repo) < std::tie(b.name, b.repo);
    });
    auto chart_rows = OrderedJson::array();
    for (auto& row : rows)
        chart_rows.push_back(std::move(row.value));
    co_return common::OrderedObject()
        .add("charts", std::move(chart_rows))
        .add("repos", std::move(statuses))
        .add("configFile", path->string())
        .value();
}

} // namespace velor
