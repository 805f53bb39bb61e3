/*
 * Turns a chart's icon address into a data URL, using a pair of cache files per address in the
 * local folder's helm-icons directory. load_chart_icon looks up the chart's entry, then checks on
 * the pool for a failure marker younger than a day, which answers null, or a cached image that
 * still sniffs as an image. Only when neither holds does fetch_icon download the icon over https.
 * A failed fetch writes its reason into the marker, and a successful one writes the image and
 * removes the marker; sniff_image_type picks the MIME type from the bytes alone, for downloads and
 * cached files alike.
 */
#include "helm_icons.hpp"

#include <chrono>
#include <filesystem>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "logging.hpp"
#include "net/http_client.hpp"
#include "net/shared_client.hpp"
#include "platform/folders.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"

namespace velor {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr std::string_view log_target = "velor_lib::helm_icons";
// A failure marker younger than this stops new fetches of the same icon.
constexpr auto marker_life = std::chrono::hours(24);

struct IconFiles {
    fs::path image;
    fs::path marker;
};

// Both files are named by the first 16 bytes of the address's SHA-256 as 32 hex digits, so each
// address gets its own pair and the address itself never appears in a file name.
IconFiles icon_files(const fs::path& folder, std::string_view address) {
    const auto digest = common::sha256(address);
    auto base =
        common::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
    return {folder / (base + ".icon"), folder / (base + ".failed")};
}

// A marker dated in the future is not fresh. Example: a marker written 23 hours ago is fresh,
// while one written 25 hours ago, or a missing one, is not.
bool fresh_marker(const fs::path& marker) {
    std::error_code ec;
    auto written = fs::last_write_time(marker, ec);
    if (ec)
        return false;
    auto now = fs::file_time_type::clock::now();
    return written <= now && now - written < marker_life;
}

// A cached file is used only if it exists, fits in max_icon_bytes and still sniffs as an image;
// otherwise the caller fetches it again.
std::optional<std::string> cached_icon(const fs::path& image) {
    auto bytes = common::read_file_if_exists(image, max_icon_bytes);
    if (!bytes.ok() || !*bytes)
        return std::nullopt;
    auto type = sniff_image_type(**bytes);
    if (!type)
        return std::nullopt;
    return make_data_url(*type, **bytes);
}

struct Fetched {
    std::string bytes;
    std::string type;
};

// The icon's bytes, or the reason it was not taken.
awaitable<std::variant<Fetched, std::string>> fetch_icon(const HelmRepos& repos,
                                                         std::string address) {
    // The scheme is checked before any client is built, so an http address fails without a
    // request.
    if (!address.starts_with("https://"))
        co_return std::string("only https icons are loaded");
    // Starts as an error. When repos has a CA, a client of its own is built with a 10-second total
    // timeout, https-only redirects and that CA, and a failed build leaves this error in place.
    // Without a CA the shared client is used.
    Result<net::HttpClient> client = AppError::make(ErrorCode::internal, "");
    if (repos.trusted_ca()) {
        net::ClientSettings settings;
        settings.total_timeout = std::chrono::seconds(10);
        settings.redirects = net::https_only_redirects;
        settings.tls.ca_pem = repos.trusted_ca();
        auto built = net::HttpClient::build(std::move(settings));
        if (built.ok())
            client = std::move(built).value();
    } else {
        client = net::shared_http_client(10);
    }
    if (!client.ok())
        co_return client.error().message();
    net::Request request;
    request.url = address;
    auto response = co_await client->send(std::move(request));
    if (!response.ok())
        co_return "not reachable: " + response.error().text();
    // The final address after redirects is checked again, since redirects could have left https.
    if (!response->url.starts_with("https://"))
        co_return std::string("the icon was redirected away from https");
    if (response->status < 200 || response->status > 299)
        co_return "the server answered " + http_status_text(response->status);
    // A declared length over the cap stops before any body is read; the running size check in the
    // loop also covers bodies with no declared length or longer than declared.
    if (auto length = response->content_length(); length && *length > max_icon_bytes)
        co_return std::string("larger than 256 KiB");
    std::string body;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk.ok())
            co_return "download failed: " + chunk.error().text();
        if (!*chunk)
            break;
        body += **chunk;
        if (body.size() > max_icon_bytes)
            co_return std::string("larger than 256 KiB");
    }
    // The MIME type comes from the bytes, not from the server's headers.
    auto type = sniff_image_type(body);
    if (!type)
        co_return std::string("not an image");
    co_return Fetched{std::move(body), *type};
}

} // namespace

std::optional<std::string> sniff_image_type(std::string_view bytes) {
    auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
    if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8)))
        return "image/png";
    if (starts("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (starts("GIF8"))
        return "image/gif";
    // WebP needs at least 13 bytes, RIFF at the start and WEBP at offsets 8 to 11.
    if (bytes.size() >= 13 && starts("RIFF") && bytes.substr(8, 4) == "WEBP")
        return "image/webp";
    // SVG is text: the first 512 bytes are decoded leniently as UTF-8, lowercased in ASCII and
    // searched for `<svg` anywhere, so a prolog or comment may come before it.
    auto head =
        common::decode_utf8_lossy(bytes.substr(0, std::min<std::size_t>(bytes.size(), 512)));
    for (auto& c : head)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (head.find("<svg") != std::string::npos)
        return "image/svg+xml";
    return std::nullopt;
}

std::string make_data_url(std::string_view type, std::string_view bytes) {
    return "data:" + std::string(type) + ";base64," + common::base64_encode(bytes);
}

awaitable<Result<std::optional<std::string>>> load_chart_icon(HelmRepos& repos,
                                                              boost::asio::thread_pool& pool,
                                                              std::string repo, std::string chart) {
    VELOR_CO_CHECK(check_chart_ref(chart, "chart name"));
    VELOR_CO_TRY(auto entry, co_await runtime::run_blocking(pool, [&] {
                     return find_chart_version(repos, repo, chart, std::nullopt);
                 }));
    auto local = platform::local_folder();
    if (!local.ok())
        co_return internal_error(local.error().detail().value_or(local.error().message()));
    const auto folder = *local / "helm-icons";
    // An entry without an icon answers null without touching the cache.
    if (entry.icon.empty())
        co_return std::optional<std::string>();
    const auto files = icon_files(folder, entry.icon);
    // An outer nullopt means nothing usable is cached. An inner empty value means a fresh failure
    // marker, which is answered as null without fetching.
    auto cached =
        co_await runtime::run_blocking(pool, [&]() -> std::optional<std::optional<std::string>> {
            if (fresh_marker(files.marker))
                return std::optional<std::string>();
            if (auto icon = cached_icon(files.image))
                return icon;
            return std::nullopt;
        });
    if (cached)
        co_return *cached;
    VELOR_CO_CHECK(common::create_folders(folder, common::FileAccess::ordinary));
    auto fetched = co_await fetch_icon(repos, entry.icon);
    if (auto* reason = std::get_if<std::string>(&fetched)) {
        log::debug(log_target, "chart icon not loaded", {{"reason", *reason}});
        // The reason becomes the marker, whose write time holds off new fetches for marker_life. A
        // failed write fails the whole call, even though the fetch failure alone would answer
        // null.
        VELOR_CO_CHECK(co_await runtime::run_blocking(
            pool, [&] { return common::write_file_atomic(files.marker, *reason); }));
        co_return std::optional<std::string>();
    }
    auto& icon = std::get<Fetched>(fetched);
    // A temporary name of its own per call, so that two fetches of one icon never mix.
    runtime::OsRandom random;
    VELOR_CO_TRY(auto unique, random.uuid_v4());
    auto temp = files.image;
    temp += "." + unique + ".tmp";
    VELOR_CO_CHECK(co_await runtime::run_blocking(pool, [&] {
        return common::write_file_atomic(files.image, icon.bytes,
                                         common::AtomicWriteOptions{.temp_path = temp});
    }));
    std::error_code ignored;
    // The marker is removed after the image is written, because the cache check looks at the
    // marker first and a fresh one would hide the new image. A removal error is ignored.
    fs::remove(files.marker, ignored);
    co_return std::optional<std::string>(make_data_url(icon.type, icon.bytes));
}

} // namespace velor
