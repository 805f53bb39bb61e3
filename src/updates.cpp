/*
 * Checks a JSON release feed, downloads the archive it names for this platform, verifies the
 * archive and unpacks it over the program's folder. check_for_update builds a client with
 * updater_client, parses the feed with read_release and keeps the release only when parse_version
 * and compare_versions rank it strictly above the running version. fetch_verified_update repeats
 * that check, calls download_update, then verify_signature (minisign over OpenSSL's Ed25519) and
 * verify_checksum, and returns the archive without installing it. install_update is the separate
 * last step: it stages the archive inside the program's folder, unpacks it with an external tar
 * and moves each unpacked file in, parking every file it replaces so that a failure can be rolled
 * back. Network, feed and signature failures all go through update_failed_error, whose hint names
 * the feed's host.
 */
#include "updates.hpp"
#include "common/json_read.hpp"

#include <fstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "common/spawn_actions.hpp"
#include "context/app_context.hpp"
#include "logging.hpp"
#include "net/http_client.hpp"
#include "net/shared_client.hpp"

#ifndef VELOR_UPDATE_FEED_URL
// Used only when the build does not define its own feed address.
#define VELOR_UPDATE_FEED_URL "https://updates.velor.app/updates/latest.json"
#endif

// Handed to posix_spawnp so that tar runs with this process's environment.
extern char** environ;

namespace velor::updates {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// 256 KiB (262144 bytes), the least growth between two progress callbacks of download_update.
constexpr std::uint64_t progress_step = 256 * 1024;

// Reduces a feed address to its host name for user hints; text that does not parse as a URI is
// returned whole, so a hint still names something.
std::string feed_host(std::string_view feed_url) {
    auto url = boost::urls::parse_uri(feed_url);
    return url ? std::string(url->host()) : std::string(feed_url);
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Rejects empty text, non-digits, leading zeros ("01") and more than 19 digits; 19 nines
// (9999999999999999999) is still below the uint64 maximum of 18446744073709551615, so stoull
// cannot overflow here.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19)
        return std::nullopt;
    return std::stoull(std::string(s));
}

// Keeps empty parts: "a..b" gives {"a", "", "b"} and "" gives {""}, which lets callers reject
// empty version fields. The parts are views into `s`, so `s` must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// An app-wide proxy setting wins over the environment's proxy variables. A proxy setting that does
// not parse fails the request rather than falling back to a direct connection.
Result<net::HttpClient> updater_client(const UpdaterConfig& config) {
    net::ClientSettings settings;
    settings.total_timeout = config.timeout;
    settings.redirects = net::https_only_redirects;
    settings.tls = config.tls;
    settings.default_headers = {{"User-Agent", "Velor/" + config.current_version}};
    if (auto proxy = net::current_proxy()) {
        auto parsed = net::parse_proxy_url(*proxy);
        if (!parsed.ok())
            return update_failed_error(parsed.error().text(), config.feed_url);
        settings.proxy = std::move(parsed).value();
    } else {
        settings.env_proxies =
            net::EnvProxies::read(config.environment ? *config.environment : net::process_env());
    }
    auto client = net::HttpClient::build(std::move(settings));
    if (!client.ok())
        return update_failed_error(client.error().text(), config.feed_url);
    return std::move(client).value();
}

// Validates the feed document and picks this platform's entry; any missing required field yields
// update_failed_error rather than an exception.
Result<Release> read_release(const json& doc, const UpdaterConfig& config) {
    auto fail = [&](std::string text) {
        return update_failed_error(std::move(text), config.feed_url);
    };
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string())
        return fail("the release document has no version");
    Release release;
    release.version = doc["version"].get<std::string>();
    // The stored version is kept bare so that verify_signature later looks for "1.2.3", not
    // "v1.2.3", in the trusted comment.
    if (release.version.starts_with('v'))
        release.version.erase(0, 1);
    if (!parse_version(release.version))
        return fail("the release document's version is not a semantic version: " + release.version);
    if (doc.contains("notes") && doc["notes"].is_string())
        release.notes = doc["notes"].get<std::string>();
    // A missing pub_date is stored as JSON null; released_on turns any non-text value into "".
    release.pub_date = doc.value("pub_date", json());
    // A missing "platforms" becomes an empty object and so fails the next check; a present but
    // non-object value fails it too.
    auto platforms = doc.value("platforms", json::object());
    if (!platforms.is_object() || !platforms.contains(config.platform))
        return fail("the release document has no entry for the platform " + config.platform);
    auto entry = platforms[config.platform];
    if (!entry.is_object() || !entry.value("url", json()).is_string() ||
        !entry.value("signature", json()).is_string())
        return fail("the platform entry lacks its url or signature");
    release.url = entry["url"].get<std::string>();
    release.signature = entry["signature"].get<std::string>();
    // The whole document is kept for verify_checksum, which reads its optional "sha256".
    release.document = doc;
    return release;
}

// A minisign text given as is or in Base64 (as update feeds carry it).
std::string minisign_text(std::string_view text) {
    // Text that already starts as a minisign file is used unchanged; otherwise Base64 decoding is
    // tried, and on failure the raw text goes on so that verify_signature reports a format error.
    if (text.starts_with("untrusted comment:"))
        return std::string(text);
    auto decoded = common::base64_decode(text);
    return decoded.ok() ? decoded.value() : std::string(text);
}

// Blank lines are dropped and a trailing CR is cut, so verify_signature counts only non-empty
// lines and CRLF files parse like LF ones.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (auto part : split(text, '\n')) {
        std::string line(part);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            lines.push_back(std::move(line));
    }
    return lines;
}

// Reads exactly 32 bytes of `public_key` as a raw Ed25519 key, so callers pass at least that many.
// Every failure, including a key OpenSSL refuses, yields false rather than an error.
bool ed25519_verify(const std::string& public_key, std::string_view message,
                    std::string_view signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32);
    if (!key)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest (the null type argument) and must be verified in one
    // DigestVerify call over the whole message.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(
                  ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                  reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// Returns the 64-byte binary BLAKE2b-512 digest, the message that "ED" minisign signatures sign.
std::string blake2b512(std::string_view data) {
    std::string digest(64, '\0');
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
               EVP_blake2b512(), nullptr);
    return digest;
}

// The version as a whole token of the comment: "velor_1.9.1_amd64" names 1.9.1, and
// "velor_1.9.10" or "1.9.1-rc.1" do not.
bool names_version(std::string_view comment, std::string_view version) {
    // Every occurrence is tried, each search starting one byte after the last match, so a later
    // whole-token match still counts after an earlier partial one.
    for (auto at = comment.find(version); at != std::string_view::npos;
         at = comment.find(version, at + 1)) {
        auto before = at == 0 ? ' ' : comment[at - 1];
        auto end = at + version.size();
        auto after = end < comment.size() ? comment[end] : ' ';
        auto after2 = end + 1 < comment.size() ? comment[end + 1] : ' ';
        // A digit or '.' before the match rejects "21.9.1" for version "1.9.1".
        bool digit_before = (before >= '0' && before <= '9') || before == '.';
        // A '.' after the match extends the version only when a digit follows, so a sentence
        // ending in "1.9.1." still names it.
        bool extends = (after >= '0' && after <= '9') || after == '-' || after == '+' ||
                       (after == '.' && after2 >= '0' && after2 <= '9');
        if (!digit_before && !extends)
            return true;
    }
    return false;
}

// Orders two pre-release identifiers: -1, 0 or 1.
int compare_identifiers(const std::string& a, const std::string& b) {
    bool an = all_digits(a), bn = all_digits(b);
    // Numeric identifiers are compared by length and then as text, which is their numeric order
    // because parse_version refuses leading zeros: "9" is shorter than "10", so it comes first.
    // Numbers of any length are compared this way without conversion.
    if (an && bn) {
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    }
    if (an != bn)
        return an ? -1 : 1; // numeric identifiers sort first
    // Non-numeric identifiers compare by byte order, so "RC" sorts before "rc".
    return a < b ? -1 : a > b ? 1 : 0;
}

} // namespace

// The key may be empty in a build without one; fetch_verified_update then refuses before any
// request.
UpdaterConfig default_updater_config() {
    UpdaterConfig config;
    config.feed_url = VELOR_UPDATE_FEED_URL;
    config.public_key = std::string(context::updater_public_key());
    config.current_version = VELOR_VERSION;
    return config;
}

std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v'))
        text.remove_prefix(1);
    Version v;
    // The build part is split off at the first '+' before the pre-release is looked for, so a '-'
    // inside the build part is not read as a pre-release. Example: "v1.2.3-rc.1+build.5" gives
    // build "build.5", pre {"rc", "1"} and core 1, 2, 3.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        // "1.2.3+" is rejected; the build text is otherwise taken unchecked.
        if (v.build.empty())
            return std::nullopt;
        text = text.substr(0, plus);
    }
    // Only the first '-' starts the pre-release, so "1.2.3-rc-1" has the single identifier "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            // Rejects empty identifiers ("1.2.3-" or "rc..1") and numeric ones with a leading zero
            // ("01").
            if (id.empty() || (all_digits(id) && id.size() > 1 && id[0] == '0'))
                return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3)
        return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y)
            return x < y ? -1 : 1;
    // A release ranks above any pre-release of the same core: 1.0.0 beats 1.0.0-rc.1.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i)
        if (int c = compare_identifiers(a.pre[i], b.pre[i]))
            return c;
    // When every shared identifier is equal, the shorter list is lower: "rc" comes before "rc.1".
    // The build part never takes part.
    return a.pre.size() == b.pre.size() ? 0 : a.pre.size() < b.pre.size() ? -1 : 1;
}

bool is_newer(std::string_view offered, std::string_view running) {
    auto a = parse_version(offered), b = parse_version(running);
    // An unparseable offered or running version never counts as newer, and an equal version is not
    // newer.
    return a && b && compare_versions(*a, *b) > 0;
}

AppError update_failed_error(std::string detail, std::string_view feed_url) {
    auto host = feed_host(feed_url);
    // Every failure made here carries the connection error code, whatever its detail says,
    // including signature failures passed on by fetch_verified_update.
    return AppError::make(ErrorCode::connection, "The update could not be checked or downloaded.")
        .with_detail(std::move(detail))
        .with_hint(fmt::format("Velor needs to reach {}. Check your internet connection, or the "
                               "proxy under Preferences → Proxy.",
                               host));
}

asio::awaitable<Result<std::optional<Release>>> check_for_update(const UpdaterConfig& config) {
    VELOR_CO_TRY(auto client, updater_client(config));
    net::Request request{.url = config.feed_url, .headers = {{"Accept", "application/json"}}};
    auto answer = co_await client.send(std::move(request));
    if (!answer.ok())
        co_return update_failed_error(answer.error().text(), config.feed_url);
    auto checked = co_await net::require_success(std::move(answer).value());
    if (!checked.ok())
        co_return update_failed_error(checked.error().text(), config.feed_url);
    // The feed body is capped at 4 MiB (4 << 20 = 4194304 bytes).
    auto body = co_await checked->read_all(4 << 20);
    if (!body.ok())
        co_return update_failed_error(body.error().text(), config.feed_url);
    auto doc = common::peer_json_or_discarded(body.value());
    if (doc.is_discarded())
        co_return update_failed_error("the release document is not valid JSON", config.feed_url);
    VELOR_CO_TRY(auto release, read_release(doc, config));
    // Nothing newer is a success holding an empty optional, not an error.
    if (!is_newer(release.version, config.current_version))
        co_return std::optional<Release>();
    co_return std::optional<Release>(std::move(release));
}

asio::awaitable<Result<std::string>>
download_update(const UpdaterConfig& config, const Release& release,
                std::function<void(const DownloadProgress&)> on_progress) {
    VELOR_CO_TRY(auto client, updater_client(config));
    net::Request request{.url = release.url, .headers = {{"Accept", "application/octet-stream"}}};
    auto answer = co_await client.send(std::move(request));
    if (!answer.ok())
        co_return update_failed_error(answer.error().text(), config.feed_url);
    auto response = std::move(answer).value();
    // Any status outside 200 to 299 fails here, before any of the body is read.
    if (response.status < 200 || response.status > 299)
        co_return update_failed_error(
            fmt::format("Download request failed with status: {}", response.status),
            config.feed_url);
    DownloadProgress progress{0, response.content_length()};
    std::uint64_t reported = 0;
    std::string data;
    bool too_big = false;
    // Returning false stops the read; too_big tells that stop apart from a transport error.
    auto read = co_await response.for_each_chunk([&](std::string_view chunk) {
        // The limit is checked before appending, so `data` never grows past max_download_bytes.
        if (data.size() + chunk.size() > config.max_download_bytes) {
            too_big = true;
            return false;
        }
        data += chunk;
        progress.done += chunk.size();
        // When the server sent no length, or the length is never reached exactly, no final
        // callback is made for the last bytes.
        bool complete = progress.total && progress.done == *progress.total;
        // Example: 100 KiB chunks report after the third (307200 bytes, at least 262144 since the
        // last report) and then after the sixth.
        if (progress.done - reported >= progress_step || complete) {
            reported = progress.done;
            if (on_progress)
                on_progress(progress);
        }
        return true;
    });
    // A transport error takes precedence over the size limit.
    if (!read.ok())
        co_return update_failed_error(read.error().text(), config.feed_url);
    if (too_big)
        co_return update_failed_error(
            fmt::format("the download is larger than {} bytes", config.max_download_bytes),
            config.feed_url);
    co_return data;
}

Status verify_signature(std::string_view data, std::string_view signature,
                        std::string_view public_key, std::string_view version) {
    // Every verification failure carries the tls error code.
    auto fail = [](std::string text) { return AppError::make(ErrorCode::tls, text); };
    auto key_lines = lines_of(minisign_text(public_key));
    auto sig_lines = lines_of(minisign_text(signature));
    if (key_lines.empty())
        return fail("no update verification key in this build");
    // The key is the last non-empty line; 42 bytes decoded: "Ed" (2), the key id (8) and the
    // Ed25519 public key (32).
    auto key = common::base64_decode(key_lines.back());
    if (!key.ok() || key->size() != 42 || key->substr(0, 2) != "Ed")
        return fail("the update verification key is not a minisign public key");
    // Exactly four non-empty lines: untrusted comment, signature, trusted comment and global
    // signature. The untrusted comment's content is not checked.
    if (sig_lines.size() != 4 || !sig_lines[2].starts_with("trusted comment: "))
        return fail("the signature is not a minisign signature");
    auto sig = common::base64_decode(sig_lines[1]);
    auto global = common::base64_decode(sig_lines[3]);
    // 74 bytes are the algorithm (2), key id (8) and signature (64); the global signature is 64
    // bytes.
    if (!sig.ok() || sig->size() != 74 || !global.ok() || global->size() != 64)
        return fail("the signature is not a minisign signature");
    auto algorithm = sig->substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed")
        return fail("the signature uses an unknown algorithm");
    // The key ids must match before any signature is checked, so a signature from another key
    // fails with its own message.
    if (sig->substr(2, 8) != key->substr(2, 8))
        return fail("the signature was made with another key");
    auto public_bytes = key->substr(10, 32);
    auto signed_bytes = sig->substr(10, 64);
    // "ED" signs the BLAKE2b-512 digest of the file; the legacy "Ed" signs the file itself.
    bool file_ok = algorithm == "ED" ? ed25519_verify(public_bytes, blake2b512(data), signed_bytes)
                                     : ed25519_verify(public_bytes, data, signed_bytes);
    if (!file_ok)
        return fail("the signature does not match the download");
    auto comment = sig_lines[2].substr(std::string_view("trusted comment: ").size());
    // The global signature covers the 64 signature bytes followed by the comment text, so the
    // comment checked next is authenticated.
    if (!ed25519_verify(public_bytes, signed_bytes + comment, *global))
        return fail("the signature's trusted comment was altered");
    // Without this check, a valid signature made for another version of the archive would pass.
    if (!names_version(comment, version))
        return fail(
            fmt::format("the signature's trusted comment does not name version {}", version));
    return ok_status();
}

Status verify_checksum(std::string_view data, const json& document, std::string_view feed_url) {
    // The checksum is optional: a missing or non-text "sha256" passes.
    if (!document.is_object() || !document.contains("sha256") || !document["sha256"].is_string())
        return ok_status();
    auto expected = document["sha256"].get<std::string>();
    auto actual = common::sha256_hex(data);
    // Only the published value is lowercased before it is compared with the computed text byte by
    // byte, and the lengths must match.
    bool same = expected.size() == actual.size() &&
                std::equal(expected.begin(), expected.end(), actual.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                });
    if (same)
        return ok_status();
    return AppError::make(ErrorCode::tls,
                          "The downloaded update does not match its published checksum.")
        .with_hint(fmt::format("Nothing was installed. Try again later or download it from {}.",
                               feed_host(feed_url)));
}

namespace {

Status run_tar(const std::filesystem::path& archive, const std::filesystem::path& into) {
    // The argv strings own the buffers that `args` points into, so they must live until the spawn.
    // --no-same-owner keeps tar from applying the archive's file owners.
    std::vector<std::string> argv = {"tar", "-xzf",        archive.string(),
                                     "-C",  into.string(), "--no-same-owner"};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions to close the descriptors above stderr are added before tar is started.
    common::close_descriptors_above_stderr(&actions);
    // posix_spawnp searches PATH for tar.
    const int rc = posix_spawnp(&pid, "tar", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return AppError::make(ErrorCode::io, "The update could not be unpacked.")
            .with_detail("tar could not be started");
    int status = 0;
    // Blocks until tar exits; death by a signal or any non-zero exit counts as failure.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return AppError::make(ErrorCode::io, "The update could not be unpacked.")
            .with_detail("tar failed on the downloaded archive");
    return ok_status();
}

} // namespace

namespace {

namespace fs = std::filesystem;

AppError unpack_failed(std::string detail) {
    return AppError::make(ErrorCode::io, "The update could not be unpacked.")
        .with_detail(std::move(detail));
}

// A folder of a fresh name inside `dir` (so that renames stay on one file system).
Result<fs::path> make_staging_folder(const fs::path& dir) {
    // mkdtemp replaces the six X's in place, so `pattern` becomes the created folder's path; on
    // failure errno is reported.
    std::string pattern = (dir / ".velor-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return from_io_error(std::error_code(errno, std::generic_category()));
    return fs::path(pattern);
}

// The files the archive carries, relative to its top; folders only as the way to them.
Result<std::vector<fs::path>> archive_files(const fs::path& unpacked) {
    std::vector<fs::path> files;
    std::error_code ec;
    // Entries are collected relative to `unpacked` with one shared error code; the first error
    // ends the walk and is returned.
    for (fs::recursive_directory_iterator it(unpacked, ec), end; !ec && it != end;
         it.increment(ec)) {
        // Symlinks are listed even when they point at folders, and are not descended into. Folders
        // themselves are never listed, so an empty folder in the archive is not installed.
        if (!it->is_directory(ec) || it->is_symlink(ec))
            files.push_back(fs::relative(it->path(), unpacked, ec));
    }
    if (ec)
        return from_io_error(ec);
    return files;
}

// One file put in place: the one it replaces moved into `previous` first.
struct Placed {
    // Path relative to the top of the archive and of the program folder alike.
    fs::path file;
    // True when an existing entry was moved into `previous` and must be moved back on undo.
    bool replaced = false;
};

// Puts the unpacked files in place one by one; on a failure, undoes what was done.
Status place_files(const fs::path& unpacked, const fs::path& previous, const fs::path& dir,
                   const std::vector<fs::path>& files) {
    std::vector<Placed> placed;
    // Walks the placed files newest first, deleting each new file and moving back whatever it
    // replaced; errors are ignored so the rollback goes on.
    auto undo = [&] {
        std::error_code ignored;
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
            fs::remove(dir / it->file, ignored);
            if (it->replaced)
                fs::rename(previous / it->file, dir / it->file, ignored);
        }
    };
    for (const auto& file : files) {
        std::error_code ec;
        // Parent folders are created in the target first; a failure here skips the renames below
        // and rolls back.
        fs::create_directories((dir / file).parent_path(), ec);
        Placed step{file, false};
        std::error_code absent; // a file the folder does not have yet is simply added
        // symlink_status does not follow links, so an existing link, dangling or not, is replaced
        // as an entry of its own.
        if (!ec && fs::exists(fs::symlink_status(dir / file, absent))) {
            fs::create_directories((previous / file).parent_path(), ec);
            if (!ec)
                fs::rename(dir / file, previous / file, ec);
            step.replaced = !ec;
        }
        if (!ec)
            fs::rename(unpacked / file, dir / file, ec);
        if (ec) {
            // The file that failed is not in `placed` yet, so its own parked original is restored
            // here before the earlier ones.
            if (step.replaced) {
                std::error_code ignored;
                fs::rename(previous / file, dir / file, ignored);
            }
            undo();
            return from_io_error(file.string() + ": " + io_error_text(ec));
        }
        placed.push_back(std::move(step));
    }
    return ok_status();
}

Status install_from(std::string_view archive, const fs::path& staging, const fs::path& dir,
                    std::string_view program_name) {
    auto archive_file = staging / "update.tar.gz";
    {
        std::ofstream out(archive_file, std::ios::binary | std::ios::trunc);
        out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
        if (!out)
            return from_io_error("the update archive could not be written");
    }
    auto unpacked = staging / "new";
    std::error_code ec;
    fs::create_directory(unpacked, ec);
    if (ec)
        return from_io_error(ec);
    // tar unpacks into "new", never straight into the program folder.
    VELOR_CHECK(run_tar(archive_file, unpacked));
    // The archive must carry the program as a regular file at its top, or nothing is placed.
    if (!fs::is_regular_file(unpacked / program_name))
        return unpack_failed(fmt::format("the archive has no {}", program_name));
    VELOR_TRY(auto files, archive_files(unpacked));
    // Any unpacked file whose path is a folder in the program folder stops the install here,
    // before any file has moved.
    for (const auto& file : files)
        if (fs::is_directory(fs::symlink_status(dir / file, ec)))
            return unpack_failed(fmt::format("{} is a folder beside the program", file.string()));
    // Replaced files are parked under staging/previous, which install_update deletes afterwards.
    return place_files(unpacked, staging / "previous", dir, files);
}

} // namespace

Status install_update(std::string_view archive, const std::filesystem::path& program_dir,
                      std::string_view program_name) {
    // A trailing separator leaves an empty filename: "/a/b/" normalizes to "/a/b/", whose
    // parent_path is "/a/b".
    auto dir = program_dir.lexically_normal();
    if (dir.filename().empty())
        dir = dir.parent_path();
    // Staging inside `dir` keeps every later rename on one file system.
    VELOR_TRY(auto staging, make_staging_folder(dir));
    auto installed = install_from(archive, staging, dir, program_name);
    // The previous files go with the staging folder; the running program keeps its own open.
    std::error_code ignored;
    // Runs after success and failure alike; a leftover staging folder is not reported.
    fs::remove_all(staging, ignored);
    return installed;
}

Result<InstallTarget> running_install_target() {
    std::error_code ec;
    // Linux only: the link target of /proc/self/exe is the running program's path.
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return from_io_error(ec);
    return InstallTarget{program.parent_path(), "velor"};
}

AppError no_update_key_error(std::string_view feed_url) {
    // Uses the internal error code, not connection, since nothing was attempted over the network.
    return AppError::make(ErrorCode::internal,
                          "This build of Velor has no key to verify updates with, so it cannot "
                          "install them.")
        .with_hint(fmt::format("Download the new version from {} and install it by hand.",
                               feed_host(feed_url)));
}

asio::awaitable<Result<VerifiedUpdate>>
fetch_verified_update(const UpdaterConfig& config,
                      std::function<void(const nlohmann::ordered_json&)> on_event) {
    // Nothing could be verified: refuse before anything is asked or downloaded.
    if (config.public_key.empty())
        co_return no_update_key_error(config.feed_url);
    // The feed is asked again here rather than trusting an earlier check.
    auto checked = co_await check_for_update(config);
    if (!checked.ok())
        co_return std::move(checked).error();
    if (!checked->has_value())
        co_return AppError::make(ErrorCode::not_found, "Velor is up to date.");
    const Release& release = **checked;
    // `on_event` is called without a check, so callers pass a callable one.
    auto report = [&](const DownloadProgress& progress) { on_event(downloading_event(progress)); };
    auto data = co_await download_update(config, release, report);
    if (!data.ok())
        co_return std::move(data).error();
    auto signature =
        verify_signature(*data, release.signature, config.public_key, release.version);
    if (!signature.ok())
        co_return update_failed_error(std::string(signature.error().message()), config.feed_url);
    if (auto matches = verify_checksum(*data, release.document, config.feed_url); !matches.ok())
        co_return std::move(matches).error();
    // "installing" is only announced; the caller installs the returned archive with
    // install_update.
    on_event(installing_event());
    log::info("velor_lib::updates", "installing update", {{"version", release.version}});
    co_return VerifiedUpdate{release.version, std::move(data).value()};
}

std::string released_on(const json& pub_date) {
    if (!pub_date.is_string())
        return "";
    auto text = pub_date.get<std::string>();
    // A text shorter than ten bytes yields "" rather than a shorter cut.
    if (text.size() < 10)
        return "";
    // Cut only at a character boundary: the eleventh byte may not continue a UTF-8 sequence.
    if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) == 0x80)
        return "";
    return text.substr(0, 10);
}

nlohmann::ordered_json update_status(const std::optional<Release>& release,
                                     std::string_view current_version) {
    nlohmann::ordered_json out;
    // Without a release, only the kind and the running version are sent.
    if (!release) {
        out["kind"] = "up_to_date";
        out["current"] = current_version;
        return out;
    }
    out["kind"] = "available";
    out["version"] = release->version;
    out["releasedOn"] = released_on(release->pub_date);
    // Absent notes become JSON null, not an empty text.
    out["notes"] = release->notes ? nlohmann::ordered_json(*release->notes) : nullptr;
    return out;
}

nlohmann::ordered_json downloading_event(const DownloadProgress& progress) {
    nlohmann::ordered_json out;
    out["kind"] = "downloading";
    out["done"] = progress.done;
    // An unknown total is sent as null.
    out["total"] = progress.total ? nlohmann::ordered_json(*progress.total) : nullptr;
    return out;
}

nlohmann::ordered_json installing_event() {
    return {{"kind", "installing"}};
}

} // namespace velor::updates
