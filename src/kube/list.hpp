// One-off lists of one resource kind: one request of at most 500 objects, parsed item by item
// as the answer streams in, each object sanitised. The paged form walks every page with the
// continue token (used where a whole kind must be read once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/outcome.hpp"
#include "error.hpp"
#include "kube/client.hpp"
#include "kube/list_body.hpp"
#include "kube/target.hpp"

namespace velor::kube {

struct ListQuery {
    std::optional<std::string> namespace_;
    std::optional<std::string> field_selector;
    std::optional<std::string> label_selector;

    bool operator==(const ListQuery&) const = default;
};

inline constexpr std::size_t list_page_size = 500;

// An object with the optional keys namespace, fieldSelector, labelSelector (missing or null:
// absent; others ignored), or an array of those three values in that order.
common::Outcome<ListQuery> read_list_query(const nlohmann::json& value);

// The collection path of the target: one namespace when the query names one and the kind is
// namespaced, else all namespaces or the whole cluster.
std::string list_path(const WatchTarget& target, const ListQuery& query);

// The first page (at most 500) of the resolved target's objects, each its sanitised compact
// JSON text, in the server's order; objects without a uid are left out. Failures are
// classified. Names are not checked here: callers run validate_namespaces first.
boost::asio::awaitable<Result<std::vector<std::string>>>
list_objects(const KubeClient& client, const WatchTarget& target, const ListQuery& query);

// One list request; its items are parsed one at a time as the body arrives and handed to
// `sink` in the server's order. Failures are the client's raw failures.
boost::asio::awaitable<KubeResult<ListPageInfo>> stream_list_page(const KubeClient& client,
                                                                  const std::string& path,
                                                                  const QueryParams& params,
                                                                  const ListItemSink& sink);
// The same with each item handed over as its text, unparsed.
boost::asio::awaitable<KubeResult<ListPageInfo>>
stream_list_page(const KubeClient& client, const std::string& path, const QueryParams& params,
                 const ListItemTextSink& sink);

// Every page of the target (pages of `page_size`, following the continue token), each object's
// sanitised compact JSON text handed to `sink`. Classified failures.
boost::asio::awaitable<Status>
list_all_objects(const KubeClient& client, const WatchTarget& target, const ListQuery& query,
                 const std::function<void(std::string object_text)>& sink,
                 std::size_t page_size = list_page_size);

} // namespace velor::kube
