/*
 * Reads Helm's own repository list and cached chart indexes and answers the tool's repository and
 * chart queries from them. read_helm_repos parses repositories.yaml strictly, and every lookup
 * goes through it, through helm_repo_config_path and through helm_index_path for the
 * per-repository index file. plan_repo_add checks a new repository and builds the Helm run that
 * adds it, so this code never writes the file itself. Chart lookups load an index through the
 * HelmRepos cache via load_repo_index and search its entries by chart name and version. The JSON
 * builders shape the results for the callers, and SecretText keeps passwords apart from ordinary
 * strings.
 */
#include "helm_repos.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "account/rules.hpp"
#include "common/files.hpp"
#include "common/json_write.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "common/yaml.hpp"

namespace velor {

namespace fs = std::filesystem;
using common::OrderedJson;
using nlohmann::json;

// The self-check matters: wiping first and then copying from the same object would copy the
// already-zeroed bytes.
SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        // Wipes the old password bytes before the assignment, so they do not stay behind in a
        // buffer that the assignment reuses or frees.
        OPENSSL_cleanse(text_.data(), text_.size());
        text_ = other.text_;
    }
    return *this;
}

SecretText::~SecretText() {
    OPENSSL_cleanse(text_.data(), text_.size());
}

namespace {

// An unset variable and a variable set to the empty string both count as absent, so HOME="" leads
// to no path at all.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

// The folder of an XDG variable as Helm finds it: the variable when set, else $HOME/<fallback>.
std::optional<fs::path> xdg_folder(const char* variable, const char* fallback) {
    if (auto value = env_text(variable))
        return fs::path(*value);
    if (auto home = env_text("HOME"))
        return fs::path(*home) / fallback;
    return std::nullopt;
}

// Every parse failure of repositories.yaml becomes this invalid_input error, with the file path
// and the reason in the detail.
AppError unreadable_repo_file(const fs::path& path, std::string_view reason) {
    return AppError::make(ErrorCode::invalid_input, "The Helm repositories file could not be read.")
        .with_detail(path.string() + ": " + std::string(reason));
}

// A text member of an entry: absent or null is "", anything else but a string is refused.
common::Outcome<std::string> entry_text(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null())
        return std::string();
    if (!it->is_string())
        return common::Failure{std::string("`") + key + "` is not a text"};
    return it->get<std::string>();
}

// Matches C0 controls, DEL and the C1 range 0x80–0x9F.
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_white_space_or_control(std::string_view text) {
    for (char32_t c : common::to_scalars(text))
        if (is_control(c) || common::is_white_space(c))
            return true;
    return false;
}

AppError bad_repo_address() {
    return AppError::make(ErrorCode::invalid_input, "This is not a Helm repository address.")
        .with_hint("https://charts.example.com/stable — user name and password go in their own "
                   "fields.");
}

AppError invalid(std::string_view message) {
    return AppError::make(ErrorCode::invalid_input, message);
}

} // namespace

// Both name and url must be present strings. username and password may be absent or null, and an
// empty password string is stored as no password, which plan_repo_add then treats as missing.
common::Outcome<HelmRepoAdd> read_helm_repo_add(const json& value) {
    if (!value.is_object())
        return common::Failure{"invalid type: " + std::string(value.type_name()) +
                               ", expected struct HelmRepoAdd"};
    HelmRepoAdd add;
    for (const char* key : {"name", "url"}) {
        auto it = value.find(key);
        if (it == value.end())
            return common::Failure{std::string("missing field `") + key + "`"};
        if (!it->is_string())
            return common::Failure{std::string("invalid type for `") + key +
                                   "`, expected a string"};
    }
    add.name = value["name"].get<std::string>();
    add.url = value["url"].get<std::string>();
    if (auto it = value.find("username"); it != value.end() && !it->is_null()) {
        if (!it->is_string())
            return common::Failure{"invalid type for `username`, expected a string"};
        add.username = it->get<std::string>();
    }
    if (auto it = value.find("password"); it != value.end() && !it->is_null()) {
        if (!it->is_string())
            return common::Failure{"invalid type for `password`, expected a string"};
        if (!it->get_ref<const std::string&>().empty())
            add.password = SecretText(it->get<std::string>());
    }
    return add;
}

std::optional<fs::path> helm_repo_config_path() {
    if (auto path = env_text("HELM_REPOSITORY_CONFIG"))
        return fs::path(*path);
    if (auto config = xdg_folder("XDG_CONFIG_HOME", ".config"))
        return *config / "helm" / "repositories.yaml";
    return std::nullopt;
}

// Unlike the config path, this never fails: with neither the variables nor HOME it falls back to
// the system temp folder.
fs::path helm_repo_cache_dir() {
    if (auto path = env_text("HELM_REPOSITORY_CACHE"))
        return fs::path(*path);
    if (auto cache = xdg_folder("XDG_CACHE_HOME", ".cache"))
        return *cache / "helm" / "repository";
    return fs::temp_directory_path() / "helm" / "repository";
}

// A repository "stable" maps to <cache>/stable-index.yaml. The name is expected to have passed
// check_repo_name, which keeps '/' and "..", and so other folders, out of this path.
fs::path helm_index_path(std::string_view repo) {
    return helm_repo_cache_dir() / (std::string(repo) + "-index.yaml");
}

Result<RepoFile> read_helm_repos(const fs::path& path) {
    // Reading stops at 64 MiB. A missing file yields no text and ends up as an empty list rather
    // than an error.
    VELOR_TRY(auto text, common::read_file_if_exists(path, 64 * 1024 * 1024));
    RepoFile file;
    if (!text)
        return file;
    if (!common::is_valid_utf8(*text))
        return from_io_error("stream did not contain valid UTF-8");
    std::string_view body = *text;
    // A leading UTF-8 byte order mark is dropped before YAML parsing.
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    common::yaml::ReadOptions options;
    // Duplicate keys are refused instead of letting one value silently win.
    options.duplicate_keys = common::yaml::DuplicateKeys::refuse;
    auto parsed = common::yaml::parse(body, options);
    if (!parsed.ok())
        return unreadable_repo_file(path, parsed.reason());
    if (parsed->is_null())
        return file;
    if (!parsed->is_object())
        return unreadable_repo_file(path, "the file is not a mapping");
    auto list = parsed->find("repositories");
    if (list == parsed->end() || list->is_null())
        return file;
    if (!list->is_array())
        return unreadable_repo_file(path, "`repositories` is not a sequence");
    // Null entries are skipped. A member of the wrong type fails the whole file, while an invalid
    // name or an empty url only drops that one entry.
    for (const auto& item : *list) {
        if (item.is_null())
            continue;
        if (!item.is_object())
            return unreadable_repo_file(path, "a repository entry is not a mapping");
        Repo repo;
        auto name = entry_text(item, "name");
        auto url = entry_text(item, "url");
        auto username = entry_text(item, "username");
        auto password = entry_text(item, "password");
        for (const auto* read : {&name, &url, &username, &password})
            if (!read->ok())
                return unreadable_repo_file(path, read->reason());
        repo.name = *name;
        repo.url = *url;
        repo.username = *username;
        // An empty password is treated like a missing one.
        if (!password->empty())
            repo.password = SecretText(std::move(*password));
        if (check_repo_name(repo.name) && !repo.url.empty())
            file.repositories.push_back(std::move(repo));
    }
    return file;
}

// Allows 1 to 100 ASCII letters, digits, '-', '_' and '.'. It rules out "." and "..", because the
// name becomes part of a cache file name, and a leading '-', which Helm would read as an option.
bool check_repo_name(std::string_view name) {
    if (name.empty() || name.size() > 100 || name == "." || name == ".." || name.front() == '-')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

// An invalid name returns false without reading the file, since read_helm_repos never keeps such
// names anyway.
Result<bool> helm_repo_exists(std::string_view name) {
    auto path = helm_repo_config_path();
    if (!path || !check_repo_name(name))
        return false;
    VELOR_TRY(auto file, read_helm_repos(*path));
    return std::any_of(file.repositories.begin(), file.repositories.end(),
                       [&](const Repo& repo) { return repo.name == name; });
}

AppError repo_not_configured() {
    return AppError::make(ErrorCode::not_found, "This Helm repository is not configured.");
}

namespace {

// A '%' followed by two hex digits becomes one byte, so "p%40x" gives "p@x"; any other '%' is
// copied unchanged.
std::string percent_decoded(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace

AddressUserInfo split_address_user_info(std::string_view address) {
    AddressUserInfo out{std::string(address), std::nullopt, std::nullopt};
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos)
        return out;
    const auto start = scheme_end + 3;
    const auto end = std::min(address.find_first_of("/?#\\", start), address.size());
    const auto authority = address.substr(start, end - start);
    // Uses the last '@', so an '@' inside an unencoded password stays part of the user
    // information.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return out;
    const auto info = authority.substr(0, at);
    const auto colon = info.find(':');
    out.username = percent_decoded(info.substr(0, colon));
    if (colon != std::string_view::npos)
        out.password = percent_decoded(info.substr(colon + 1));
    // The result is the scheme and "://" joined to whatever followed the '@', which includes the
    // host and the rest of the address.
    out.address =
        std::string(address.substr(0, start)) + std::string(address.substr(start + at + 1));
    return out;
}

std::string display_repo_url(std::string_view original) {
    const auto split = split_address_user_info(original);
    std::string_view text = split.address;
    auto parsed = boost::urls::parse_uri_reference(text);
    std::string shown;
    if (parsed && parsed->has_scheme()) {
        boost::urls::url url(*parsed);
        // Removes any user information that the percent-aware split above left behind.
        url.remove_userinfo();
        url.normalize_scheme();
        if (url.has_authority())
            url.set_encoded_host(
                boost::urls::pct_string_view(common::to_lower(url.encoded_host())));
        shown = std::string(url.buffer());
    } else {
        auto at = text.rfind('@');
        shown = std::string(at == std::string_view::npos ? text : text.substr(at + 1));
    }
    while (!shown.empty() && shown.back() == '/')
        shown.pop_back();
    return shown;
}

Status check_repo_address(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return bad_repo_address();
    auto host = rest.substr(0, rest.find('/'));
    if (host.empty() || host.find('@') != std::string_view::npos || url.size() > 512 ||
        is_white_space_or_control(url))
        return bad_repo_address();
    return ok_status();
}

// Each repository is listed by name, with its address shown in display form, so no credentials
// ever appear. Without a config location the list is empty.
Result<OrderedJson> list_repo_summaries() {
    auto out = OrderedJson::array();
    auto path = helm_repo_config_path();
    if (!path)
        return out;
    VELOR_TRY(auto file, read_helm_repos(*path));
    for (const auto& repo : file.repositories)
        out.push_back(common::OrderedObject()
                          .add("name", repo.name)
                          .add("url", display_repo_url(repo.url))
                          .value());
    return out;
}

// The checks run in this order: name, address, duplicate name, then credentials. A blank user name
// (after trimming) yields a run with no credentials, and any password given is ignored.
Result<kube::HelmRun> plan_repo_add(const HelmRepoAdd& add) {
    if (!check_repo_name(add.name))
        return invalid("Repository names have letters, digits, '-', '_' and '.' only.");
    VELOR_CHECK(check_repo_address(add.url));
    VELOR_TRY(auto exists, helm_repo_exists(add.name));
    if (exists)
        return invalid("A repository with this name exists.");
    kube::HelmRun run;
    run.args = {"repo", "add", add.name, add.url};
    const auto username = account::trim_white_space(add.username.value_or(""));
    if (username.empty())
        return run;
    // A user name over plain http is refused so that the password is never sent unencrypted.
    if (add.url.starts_with("http://"))
        return invalid("A repository with a user name and password needs an https address.");
    bool control = false;
    for (char32_t c : common::to_scalars(username))
        control = control || is_control(c);
    // 128 is a byte count on the trimmed user name. A leading '-' is refused because the user name
    // follows --username as its own argument.
    if (username.size() > 128 || control || username.front() == '-')
        return invalid("This is not a user name.");
    if (!add.password)
        return invalid("Enter the password too.");
    // The password goes through standard input via --password-stdin, so it never appears among the
    // process arguments.
    run.args.insert(run.args.end(), {"--username", username, "--password-stdin"});
    run.stdin_text = add.password->reveal();
    return run;
}

Status check_chart_ref(std::string_view text, std::string_view label) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.' || c == '_';
    };
    // The label only words the error, as in "This is not a valid chart name."
    if (text.empty() || text.size() > 128 || text.front() == '-' ||
        !std::all_of(text.begin(), text.end(), allowed))
        return invalid("This is not a valid " + std::string(label) + ".");
    return ok_status();
}

namespace {

// Every failure to load an index, whatever its reason, is reported as not_found, with the loader's
// reason kept as the detail.
Result<std::shared_ptr<const RepoIndex>> index_of(HelmRepos& repos, std::string_view repo) {
    if (!check_repo_name(repo))
        return invalid("This is not a repository name.");
    auto loaded = load_repo_index(repos, helm_index_path(repo));
    if (!loaded.ok())
        return AppError::make(ErrorCode::not_found, "This repository has no index.")
            .with_detail(loaded.reason());
    return loaded->index;
}

// The pointer points into the index, so it is valid only while the caller holds the index's
// shared_ptr.
const std::vector<RepoEntry>* chart_entries(const RepoIndex& index, std::string_view chart) {
    auto it = index.entries.find(std::string(chart));
    return it == index.entries.end() ? nullptr : &it->second;
}

AppError chart_missing() {
    return AppError::make(ErrorCode::not_found, "This chart is not in the repository (any more).");
}

OrderedJson texts_json(const std::vector<std::string>& texts) {
    auto out = OrderedJson::array();
    for (const auto& text : texts)
        out.push_back(text);
    return out;
}

} // namespace

Result<std::vector<RepoEntry>> find_chart_versions(HelmRepos& repos, std::string_view repo,
                                                   std::string_view chart) {
    VELOR_TRY(auto index, index_of(repos, repo));
    const auto* entries = chart_entries(*index, chart);
    if (!entries)
        return chart_missing();
    // Copies the entries while index still holds them alive.
    return *entries;
}

Result<RepoEntry> find_chart_version(HelmRepos& repos, std::string_view repo,
                                     std::string_view chart,
                                     std::optional<std::string_view> version) {
    VELOR_TRY(auto index, index_of(repos, repo));
    const auto* entries = chart_entries(*index, chart);
    if (!entries)
        return chart_missing();
    // Without a version, the first entry in index file order is returned.
    auto found = std::find_if(entries->begin(), entries->end(), [&](const RepoEntry& entry) {
        return !version || entry.version == *version;
    });
    if (found == entries->end())
        return AppError::make(ErrorCode::not_found, "This chart version is not in the repository.");
    return *found;
}

// Repositories are searched in file order and the first one whose index has the exact version
// wins. Indexes that fail to load are skipped, and the result is empty if there is no match or no
// config location.
Result<std::optional<std::string>>
find_repo_with_chart_version(HelmRepos& repos, std::string_view chart, std::string_view version) {
    auto path = helm_repo_config_path();
    if (!path)
        return std::optional<std::string>();
    VELOR_TRY(auto file, read_helm_repos(*path));
    for (const auto& repo : file.repositories) {
        auto loaded = load_repo_index(repos, helm_index_path(repo.name));
        if (!loaded.ok())
            continue;
        const auto* entries = chart_entries(*loaded->index, chart);
        if (entries && std::any_of(entries->begin(), entries->end(), [&](const RepoEntry& entry) {
                return entry.version == version;
            }))
            return std::optional<std::string>(repo.name);
    }
    return std::optional<std::string>();
}

OrderedJson chart_versions_json(const std::vector<RepoEntry>& versions) {
    auto out = OrderedJson::array();
    for (const auto& entry : versions)
        out.push_back(common::OrderedObject()
                          .add("version", entry.version)
                          .add("appVersion", entry.app_version)
                          .add("created", entry.created)
                          .add("description", entry.description)
                          .add("deprecated", entry.deprecated)
                          .value());
    return out;
}

OrderedJson chart_info_json(const RepoEntry& entry, std::string readme) {
    // A README longer than 512 KiB is cut by truncate_utf8 and ends with a short "shortened" note.
    constexpr std::size_t readme_cap = 512 * 1024;
    if (readme.size() > readme_cap)
        readme = std::string(common::truncate_utf8(readme, readme_cap)) +
                 "\n\n_\xE2\x80\xA6 (shortened)_\n";
    std::vector<std::string> maintainers;
    // A maintainer without a name is left out, and one with an email is shown as "name <email>".
    for (const auto& maintainer : entry.maintainers) {
        if (maintainer.name.empty())
            continue;
        maintainers.push_back(maintainer.email.empty()
                                  ? maintainer.name
                                  : maintainer.name + " <" + maintainer.email + ">");
    }
    auto meta = common::OrderedObject()
                    .add("version", entry.version)
                    .add("appVersion", entry.app_version)
                    .add("description", entry.description)
                    .add("home", entry.home)
                    .add("sources", texts_json(entry.sources))
                    .add("keywords", texts_json(entry.keywords))
                    .add("maintainers", texts_json(maintainers))
                    .value();
    return common::OrderedObject().add("meta", std::move(meta)).add("readme", readme).value();
}

} // namespace velor
