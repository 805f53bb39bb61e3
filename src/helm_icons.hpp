// Chart icons: fetched over https only (at most 256 KiB, recognised by their bytes), kept in
// the local Velor folder's helm-icons cache with a failure marker that holds off new fetches
// for a day, and answered as data URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "error.hpp"
#include "helm_repos.hpp"

namespace velor {

inline constexpr std::size_t max_icon_bytes = 256 * 1024;

// "image/png", "image/jpeg", "image/gif", "image/webp", "image/svg+xml", or none.
std::optional<std::string> sniff_image_type(std::string_view bytes);
std::string make_data_url(std::string_view type, std::string_view bytes);

// The icon of the chart's first listed version as a data URL; null when it has none or it
// cannot be fetched (the reason is remembered for a day).
boost::asio::awaitable<Result<std::optional<std::string>>>
load_chart_icon(HelmRepos& repos, boost::asio::thread_pool& pool, std::string repo,
                std::string chart);

} // namespace velor
