// An account created in a velor-cli batch run, which leaves its user signed in, and a cluster
// imported in such a run.
#pragma once

#include <ctime>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "account/totp.hpp"
#include "support/batch_cli.hpp"

namespace velor::test {

// Ada Lovelace ("ada"), with an authenticator named "phone".
inline void create_cli_account(BatchCli& run) {
    auto begun = nlohmann::json::parse(
        run.call("account_create_begin", {{"firstName", "Ada"},
                                          {"lastName", "Lovelace"},
                                          {"userName", "ada"},
                                          {"password", "analytical1engine"}}));
    if (!begun.contains("manualKey"))
        throw std::runtime_error("account_create_begin: " + begun.dump());
    std::string secret = begun["manualKey"];
    std::erase(secret, ' ');
    auto step = account::time_step(static_cast<std::uint64_t>(::time(nullptr)));
    auto code = account::Authenticator::build(secret, "phone")->code_at(step);
    auto finished = run.call("account_create_finish", {{"code", code}});
    if (!nlohmann::json::parse(finished).is_array())
        throw std::runtime_error("account_create_finish: " + finished);
}

// Imports the kubeconfig's context "sim" as `name` in `environment`; the cluster's record.
inline nlohmann::json import_cli_cluster(BatchCli& run, const std::string& kubeconfig,
                                         const std::string& name,
                                         const std::string& environment) {
    auto session = nlohmann::json::parse(run.call(
        "kubeconfig_inspect", {{"source", {{"kind", "file"}, {"path", kubeconfig}}}}));
    auto imported = nlohmann::json::parse(run.call(
        "clusters_import",
        {{"sessionId", session["sessionId"]},
         {"items", nlohmann::json::array(
                       {{{"context", "sim"}, {"name", name}, {"environment", environment}}})}}));
    if (!imported.is_array() || imported.empty())
        throw std::runtime_error("clusters_import: " + imported.dump());
    return imported[0];
}

} // namespace velor::test
