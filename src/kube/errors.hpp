// Cluster failures and their classification: the raw failure a request gives (a network
// failure with its category, an API Status answer, a credential plugin failure, a bad
// kubeconfig) and the AppError the user sees for it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "net/net_error.hpp"

namespace velor::kube {

// The Status an API server answers with a failing HTTP status.
struct ApiStatus {
    int code = 0;
    std::string reason;
    std::string message;
};

enum class FailureSource {
    network, // the network stack; `net_kind` says what happened
    status,  // the API server answered an error status; `status` holds it
    plugin,  // a credential plugin (exec) failed
    config,  // the kubeconfig cannot be used (missing data, unreadable file, ...)
};

struct ClusterFailure {
    FailureSource source = FailureSource::network;
    std::optional<net::FailureKind> net_kind;
    std::optional<ApiStatus> status;
    std::string message;             // the outer message
    std::vector<std::string> causes; // underlying causes, outermost first

    static ClusterFailure from_net(const net::NetError& error);
    static ClusterFailure from_status(ApiStatus status);
    static ClusterFailure plugin_failure(std::string message);
    static ClusterFailure config_failure(std::string message);

    ClusterFailure with_cause(std::string cause) &&;
    // The message and each cause joined with ": ".
    std::string text() const;
    int status_code() const { return status ? status->code : 0; }
};

// A value or a ClusterFailure.
template <class T> class [[nodiscard]] KubeResult {
public:
    KubeResult() : v_(std::in_place_index<1>, ClusterFailure{}) {}
    KubeResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    KubeResult(ClusterFailure f) : v_(std::in_place_index<1>, std::move(f)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const ClusterFailure& error() const& { return std::get<1>(v_); }
    ClusterFailure&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, ClusterFailure> v_;
};

struct KubeDone {};
using KubeStatus = KubeResult<KubeDone>;

// Any cluster-side failure as the user's error (code, message, hint; detail the failure text).
AppError classify_cluster_error(const ClusterFailure& failure);
// The failure of a change (create, apply, patch, delete, action).
AppError map_change_error(const ClusterFailure& failure);

template <class T> Result<T> classify(KubeResult<T> result) {
    if (result.ok())
        return std::move(result).value();
    return classify_cluster_error(result.error());
}

} // namespace velor::kube
