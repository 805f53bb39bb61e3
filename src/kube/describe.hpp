// Describe text of one cluster object: the object, its events and what its kind shows besides
// (a Secret's key sizes, the pods on a node, the endpoints of a service), fetched one request
// after another and written as text.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "kube/describe_text.hpp"
#include "kube/target.hpp"

namespace velor::kube {

// The target is one that resolve_target returned; names are checked by the caller. A missing
// object is not_found "This object no longer exists."; other failures are classified. The
// lists besides the object never fail the describe: a failed one counts as empty.
boost::asio::awaitable<Result<std::string>>
describe_object(const KubeClient& client, const WatchTarget& target,
                const std::optional<std::string>& namespace_, const std::string& name);

// The decoded size of Base64 text, from its length and its padding.
std::uint64_t base64_decoded_size(const nlohmann::json& value);

// Key sizes of a Secret's data, sorted by key; its data and stringData removed from `object`.
std::vector<std::pair<std::string, std::uint64_t>> take_secret_entries(nlohmann::json& object);

// "address:port" for every address of the slices, the port the first one found.
std::vector<std::string> endpoint_texts(const std::vector<nlohmann::json>& slices);

} // namespace velor::kube
