// Shared pieces of the cluster access tests: a runtime to run coroutines on, one cluster
// simulator for the whole test program (faults cleared by each user), and kubeconfigs for it.
#pragma once

#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "kube/client.hpp"
#include "kube/connect.hpp"
#include "kubeconfig/model.hpp"
#include "net/proxy_env.hpp"
#include "runtime/runtime.hpp"
#include "support/run_async.hpp"
#include "support/sim.hpp"

namespace velor::kube::testing {

using Json = nlohmann::json;

inline runtime::Runtime& test_runtime() {
    static runtime::Runtime rt(3, 2);
    return rt;
}

// Runs `task` on the runtime's workers and waits for its result.
template <class T> T run_async(boost::asio::awaitable<T> task) {
    return test::run_async(test_runtime(), std::move(task));
}

inline std::string describe(const AppError& e) {
    return e.serialize_compact();
}

// The simulator of this test program, started on first use and stopped at exit.
inline test::Simulator& sim() {
    static std::unique_ptr<test::Simulator> instance = [] {
        auto started = std::make_unique<test::Simulator>(test::Simulator::start());
        return started;
    }();
    return *instance;
}

// Faults removed and the request log emptied, for a test that injects or counts requests.
inline test::Simulator& clean_sim() {
    auto& s = sim();
    s.admin("DELETE", "/faults");
    s.clear_requests();
    return s;
}

inline Json read_json_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

// The simulator kubeconfig's cluster entry (server and CA) and admin user (client certificate).
inline Json sim_cluster_body() {
    return read_json_file(sim().kubeconfig())["clusters"][0]["cluster"];
}
inline Json sim_admin_user_body() {
    return read_json_file(sim().kubeconfig())["users"][0]["user"];
}

inline kubeconfig::SingleContextKubeconfig make_kubeconfig(Json cluster, Json user,
                                                           Json context = Json::object()) {
    if (!context.contains("cluster"))
        context["cluster"] = "sim";
    if (!context.contains("user"))
        context["user"] = "sim-user";
    return kubeconfig::SingleContextKubeconfig(
        {"sim", std::move(cluster)}, {"sim-user", std::move(user)}, {"sim", std::move(context)});
}

// An environment with only these variables.
inline net::EnvLookup fixed_env(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        if (auto it = values.find(std::string(name)); it != values.end())
            return it->second;
        return std::nullopt;
    };
}

inline Result<KubeClient>
connect(const kubeconfig::SingleContextKubeconfig& kubeconfig, net::EnvLookup env = fixed_env({}),
        bool http2_allowed = true,
        std::chrono::milliseconds read_timeout = std::chrono::seconds(15)) {
    return run_async(connect_cluster(kubeconfig, read_timeout, "sim", http2_allowed, env));
}

// A client of a simulator's admin user.
inline KubeClient admin_client_of(test::Simulator& simulator, net::EnvLookup env = fixed_env({}),
                                  std::chrono::milliseconds read_timeout = std::chrono::seconds(15)) {
    auto config = read_json_file(simulator.kubeconfig());
    auto client = connect(make_kubeconfig(config["clusters"][0]["cluster"], config["users"][0]["user"]),
                          std::move(env), true, read_timeout);
    if (!client.ok())
        throw std::runtime_error("admin client: " + describe(client.error()));
    return std::move(client).value();
}

// A client of the shared simulator's admin user.
inline KubeClient admin_client(net::EnvLookup env = fixed_env({})) {
    return admin_client_of(sim(), std::move(env));
}

inline KubeResult<Json> get_json(const KubeClient& client, std::string path) {
    return run_async([](KubeClient c, std::string p) -> boost::asio::awaitable<KubeResult<Json>> {
        KubeRequest request;
        request.path = std::move(p);
        co_return co_await c.request_json(std::move(request));
    }(client, std::move(path)));
}

} // namespace velor::kube::testing
