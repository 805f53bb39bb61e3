// The cluster news report: the components that run in a cluster (API server, kubelets,
// container runtimes, Helm releases, workload images) with their versions, and the cached items
// of the component sources that concern them, classed and cut to the newest 150.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "kube/client.hpp"
#include "news/matching.hpp"
#include "news/sources.hpp"
#include "news/store.hpp"

namespace velor::news {

inline constexpr std::size_t max_cluster_records = 150;

struct NodeVersions {
    std::string name;
    std::string kubelet_version;
    std::string container_runtime_version;
};

// What the report reads from the cluster.
struct ClusterFacts {
    std::string git_version; // empty when it could not be read
    std::vector<NodeVersions> nodes;
    std::vector<ReleaseBrief> releases;
    std::set<std::string> images;
};

struct ClusterNewsRecord {
    common::OrderedJson item; // the NewsItem
    std::optional<std::string> published;
    NewsCategory category = NewsCategory::news;
    std::string component;
    std::string place;
    std::optional<std::string> running;
    std::optional<std::string> available;
};

// Adds the images of the workload's pod template (containers, then init containers).
void pod_template_images(const nlohmann::json& workload, std::set<std::string>& images);

std::vector<NewsComponent> cluster_components(std::string_view git_version,
                                              const std::vector<NodeVersions>& nodes,
                                              const std::vector<ReleaseBrief>& releases,
                                              const std::set<std::string>& images);

// Version, nodes, Helm releases, then deployments, statefulsets and daemonsets, one request
// after another; a part that cannot be read contributes nothing.
boost::asio::awaitable<ClusterFacts> read_cluster_facts(const kube::ConnectedClient& connected,
                                                        const HelmReleaseLister& helm_releases);

// The records of the cached items of the enabled component sources, newest first, at most 150.
std::vector<ClusterNewsRecord> cluster_news_records(const std::vector<ListedSource>& sources,
                                                    const NewsContent& content,
                                                    const std::vector<NewsComponent>& components,
                                                    std::uint64_t now_secs);

boost::asio::awaitable<std::vector<ClusterNewsRecord>>
build_cluster_report(NewsStore& store, const NewsPreferences& preferences,
                     const std::vector<NewsComponent>& components,
                     boost::asio::thread_pool& blocking);

common::OrderedJson cluster_news_report_json(const std::vector<NewsComponent>& components,
                                             std::vector<ClusterNewsRecord> records);

} // namespace velor::news
