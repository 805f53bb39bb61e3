// Self-updates: ask the release feed, offer only a strictly newer version, download with
// progress, verify the minisign signature (whose trusted comment must name the version) and
// the optional SHA-256, and unpack the verified archive beside the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "net/proxy_env.hpp"
#include "net/tls.hpp"

namespace velor::updates {

// The feed address, key and limits; the defaults are settings of the build (the key comes from
// the application context's updater settings).
struct UpdaterConfig {
    std::string feed_url;
    std::string public_key;      // minisign public key (the .pub text, or that text in Base64)
    std::string current_version; // the running version
    std::string platform = "linux-x86_64";
    std::chrono::seconds timeout{120}; // the feed and the download each
    std::size_t max_download_bytes = 512u << 20;
    net::TlsSettings tls;                      // default: the system store
    std::optional<net::EnvLookup> environment; // default: the process environment
};
UpdaterConfig default_updater_config();

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre; // pre-release identifiers
    std::string build;            // ignored for precedence
};
// "1.2.3", "v1.2.3-rc.1+build.5"; nullopt when the text is not a semantic version.
std::optional<Version> parse_version(std::string_view text);
// Semantic-version precedence: <0, 0 or >0.
int compare_versions(const Version& a, const Version& b);
// True only when `offered` is strictly newer than `running`.
bool is_newer(std::string_view offered, std::string_view running);

struct Release {
    std::string version;
    std::optional<std::string> notes;
    nlohmann::json pub_date; // as the feed has it (may be missing or not a text)
    std::string url;         // the archive for this platform
    std::string signature;   // the minisign signature text, or that text in Base64
    nlohmann::json document; // the whole release document
};

// Asks the feed through the app-wide proxy (else the environment's). No update: nullopt.
boost::asio::awaitable<Result<std::optional<Release>>>
check_for_update(const UpdaterConfig& config);

struct DownloadProgress {
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total; // Content-Length, when the server sent one
};
// Downloads the archive. `on_progress` is called each time at least 256 KiB arrived since the
// last call, and once more when a download of known length is complete.
boost::asio::awaitable<Result<std::string>>
download_update(const UpdaterConfig& config, const Release& release,
                std::function<void(const DownloadProgress&)> on_progress);

// The minisign signature of `data` under `public_key`, whose trusted comment names `version`.
Status verify_signature(std::string_view data, std::string_view signature,
                        std::string_view public_key, std::string_view version);
// The release document's optional "sha256" against the data.
Status verify_checksum(std::string_view data, const nlohmann::json& document,
                       std::string_view feed_url);

// Unpacks the verified .tar.gz archive in a staging folder inside the program's folder and
// puts each file it carries in place, replacing only those: other files of the folder stay as
// they are. The archive must contain `program_name` at its top; on a failure nothing changes.
Status install_update(std::string_view archive, const std::filesystem::path& program_dir,
                      std::string_view program_name);

// Where an update goes: the folder of the running program and the program file that the
// archive must carry at its top.
struct InstallTarget {
    std::filesystem::path program_dir;
    std::string program_name;
};
// The running program's folder (from /proc/self/exe) and the desktop program's name.
Result<InstallTarget> running_install_target();

// A download that passed every check, ready to be installed.
struct VerifiedUpdate {
    std::string version;
    std::string archive;
};
// Checks the feed again, downloads with "downloading" events, verifies the signature and the
// published checksum, then sends "installing". With nothing newer on offer it fails with
// "Velor is up to date." (not_found).
boost::asio::awaitable<Result<VerifiedUpdate>>
fetch_verified_update(const UpdaterConfig& config,
                      std::function<void(const nlohmann::ordered_json&)> on_event);

// The error of every failed check, download or install.
AppError update_failed_error(std::string detail, std::string_view feed_url);
// The refusal of an install by a build without a verification key.
AppError no_update_key_error(std::string_view feed_url);

// The front end's forms: UpdateStatus and UpdateProgress, members in their declared order.
nlohmann::ordered_json update_status(const std::optional<Release>& release,
                                     std::string_view current_version);
nlohmann::ordered_json downloading_event(const DownloadProgress& progress);
nlohmann::ordered_json installing_event();
// The first ten bytes of a text pub_date (its date), else "".
std::string released_on(const nlohmann::json& pub_date);

} // namespace velor::updates
