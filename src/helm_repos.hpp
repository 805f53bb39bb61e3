// The chart side of Helm: the user's repositories as Helm keeps them (its repositories.yaml,
// read here, changed only through the Helm executable), the cached repository indexes in
// Helm's cache folder (refreshed here over HTTP, parsed as they stream and held once in
// memory), and the lookups of charts and versions in them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "error.hpp"
#include "kube/helm_cli.hpp"

namespace velor {

// A password: its bytes are overwritten when it is dropped, and it is never logged.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText& operator=(const SecretText& other);
    ~SecretText();
    const std::string& reveal() const { return text_; }
    bool empty() const { return text_.empty(); }

private:
    std::string text_;
};

// ---- repositories ----------------------------------------------------------------------

struct Repo {
    std::string name;
    std::string url;
    std::string username;
    std::optional<SecretText> password; // null or empty reads as none
};

struct RepoFile {
    std::vector<Repo> repositories; // file order; invalid names and empty addresses dropped
};

struct HelmRepoAdd {
    std::string name;
    std::string url;
    std::optional<std::string> username;
    std::optional<SecretText> password;
};

common::Outcome<HelmRepoAdd> read_helm_repo_add(const nlohmann::json& value);

// HELM_REPOSITORY_CONFIG, else $XDG_CONFIG_HOME/helm/repositories.yaml, else
// ~/.config/helm/repositories.yaml (where Helm looks on Linux); none without a home folder.
std::optional<std::filesystem::path> helm_repo_config_path();
// A missing file is an empty list.
Result<RepoFile> read_helm_repos(const std::filesystem::path& path);
bool check_repo_name(std::string_view name);
// False without a file location or for an invalid name.
Result<bool> helm_repo_exists(std::string_view name);
AppError repo_not_configured();
// The address without user name, password and trailing '/'.
std::string display_repo_url(std::string_view url);

// The user information of an address read as the WHATWG URL Standard reads it (as Helm does):
// the authority runs from "://" to the first '/', '?', '#' or '\\', the user information is all
// of it before its last '@', the user name that up to its first ':', both percent-decoded.
struct AddressUserInfo {
    std::string address; // the address without its user information
    std::optional<std::string> username, password;
};
AddressUserInfo split_address_user_info(std::string_view address);
// http(s) only, a host without user part, at most 512 bytes, no white space or control
// characters (which could change what Helm or a script does with it).
Status check_repo_address(std::string_view url);

// The [{name, url}] list of helm_repo_list.
Result<nlohmann::ordered_json> list_repo_summaries();
// The checks of helm_repo_add and the Helm run that adds the repository.
Result<kube::HelmRun> plan_repo_add(const HelmRepoAdd& add);

// ---- the index cache --------------------------------------------------------------------

struct Maintainer {
    std::string name;
    std::string email;
};

struct RepoEntry {
    std::string version;
    std::string app_version;
    std::string description;
    std::optional<std::string> created;
    bool deprecated = false;
    std::string home;
    std::string icon;
    std::vector<std::string> sources;
    std::vector<std::string> keywords;
    std::vector<Maintainer> maintainers;
};

struct RepoIndex {
    std::map<std::string, std::vector<RepoEntry>> entries; // chart name -> versions, file order
};

using FileStamp = std::filesystem::file_time_type;

struct LoadedIndex {
    FileStamp modified;
    std::shared_ptr<const RepoIndex> index;
};

inline constexpr std::size_t max_index_bytes = 200 * 1024 * 1024;

// "404 Not Found": the status and its reason phrase, for download failures.
std::string http_status_text(int status);

// HELM_REPOSITORY_CACHE, else $XDG_CACHE_HOME/helm/repository, else ~/.cache/helm/repository.
std::filesystem::path helm_repo_cache_dir();
std::filesystem::path helm_index_path(std::string_view repo);

// Reads an index document from a file as it streams (at most 200 MiB), keeping only what the
// chart views use; the reason names what is wrong.
common::Outcome<RepoIndex> parse_repo_index_file(const std::filesystem::path& path);
common::Outcome<RepoIndex> parse_repo_index_text(std::string_view text);

class HelmRepos {
public:
    HelmRepos() = default;
    HelmRepos(const HelmRepos&) = delete;
    HelmRepos& operator=(const HelmRepos&) = delete;

    std::optional<LoadedIndex> cached(const std::filesystem::path& path, FileStamp modified) const;
    void store(const std::filesystem::path& path, LoadedIndex loaded);

    // The CA that index and icon downloads trust instead of the system's (tests).
    void set_trusted_ca(std::optional<std::string> pem) { trusted_ca_ = std::move(pem); }
    const std::optional<std::string>& trusted_ca() const { return trusted_ca_; }

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, LoadedIndex> indexes_;
    std::optional<std::string> trusted_ca_;
};

// The parsed index at the path, parsed again only when the file changed; else the reason.
common::Outcome<LoadedIndex> load_repo_index(HelmRepos& repos, const std::filesystem::path& path);

bool needs_index_refresh(bool force, bool refresh, const Repo& repo,
                         std::chrono::system_clock::time_point now);

// Downloads the repositories' indexes that are due, at most four at a time; the error text
// of each one that failed, by repository name. An index that does not parse never replaces
// the cached one, and credentials go only over https to the repository's own origin.
boost::asio::awaitable<Result<std::map<std::string, std::string>>>
refresh_repo_indexes(HelmRepos& repos, boost::asio::thread_pool& pool,
                     const std::vector<Repo>& list, bool refresh, bool force);

// The ChartList answer of helm_charts.
boost::asio::awaitable<Result<nlohmann::ordered_json>>
list_charts(HelmRepos& repos, boost::asio::thread_pool& pool, bool refresh, bool force);

// ---- chart lookups ------------------------------------------------------------------------

// 1 to 128 bytes of ASCII letters, digits, '+', '-', '.', '_', not starting with '-'.
Status check_chart_ref(std::string_view text, std::string_view label);
Result<std::vector<RepoEntry>> find_chart_versions(HelmRepos& repos, std::string_view repo,
                                                   std::string_view chart);
Result<RepoEntry> find_chart_version(HelmRepos& repos, std::string_view repo,
                                     std::string_view chart,
                                     std::optional<std::string_view> version);
Result<std::optional<std::string>>
find_repo_with_chart_version(HelmRepos& repos, std::string_view chart, std::string_view version);

nlohmann::ordered_json chart_versions_json(const std::vector<RepoEntry>& versions);
// {"meta": ..., "readme": ...}; the README cut at 512 KiB.
nlohmann::ordered_json chart_info_json(const RepoEntry& entry, std::string readme);

} // namespace velor
