#include "news/helm_releases.hpp"

#include <utility>

#include "kube/helm.hpp"

namespace velor::news {

HelmReleaseLister helm_storage_releases() {
    return [](const kube::ConnectedClient& connected)
               -> boost::asio::awaitable<Result<std::vector<ReleaseBrief>>> {
        auto listed = co_await kube::list_helm_releases(connected.client, {});
        if (!listed.ok())
            co_return std::move(listed).error();
        std::vector<ReleaseBrief> releases;
        // A release whose newest revision does not decode comes as its placeholder: no chart
        // and no versions, but the place where it was seen.
        for (auto& release : *listed) {
            releases.push_back({std::move(release.namespace_), std::move(release.name),
                                std::move(release.chart), std::move(release.chart_version),
                                std::move(release.app_version)});
        }
        co_return releases;
    };
}

} // namespace velor::news
