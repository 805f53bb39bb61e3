// The change commands through the dispatcher against the simulator: the registered cluster of
// ResourceCommands, its protections set through clusters_update, the audit log read back line
// by line, and the API requests a call sent, read from the simulator's request log.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "unit/kube/commands_fixture.hpp"

namespace velor::kube::testing {

class ChangeCommands : public ResourceCommands {
protected:
    // A name of its own on every run: the simulator outlives a repeated test.
    static std::string fresh(const std::string& base) {
        static int runs = 0;
        return base + "-" + std::to_string(++runs);
    }

    void protect(Json patch) { ok("clusters_update", {{"id", id_}, {"patch", std::move(patch)}}); }

    std::filesystem::path audit_file() const {
        return harness_.folders().velor_roaming() / "audit" / "audit.jsonl";
    }
    std::string audit_text() const {
        std::ifstream in(audit_file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The entries of changes to objects (not those of the cluster records themselves).
    std::vector<Json> object_entries() const {
        std::vector<Json> entries;
        std::istringstream lines(audit_text());
        for (std::string line; std::getline(lines, line);) {
            auto entry = Json::parse(line);
            if (entry["group"] != "velor.dev")
                entries.push_back(std::move(entry));
        }
        return entries;
    }
    // Makes the audit log unwritable: a file stands where its folder should be.
    void break_audit_log() {
        std::filesystem::remove_all(audit_file().parent_path());
        std::ofstream(audit_file().parent_path()) << "not a folder";
    }

    // The requests the simulator received since the log was last emptied, of one method,
    // whose path starts with `prefix`.
    std::vector<Json> sent(const std::string& method, const std::string& prefix = "/") {
        std::vector<Json> out;
        for (auto& request : sim_.requests())
            if (request["method"] == method &&
                request["path"].get<std::string>().rfind(prefix, 0) == 0)
                out.push_back(request);
        return out;
    }
    // Requests that change something (not GET).
    std::vector<Json> changes_sent() {
        std::vector<Json> out;
        for (auto& request : sim_.requests())
            if (request["method"] != "GET")
                out.push_back(request);
        return out;
    }

    Json object_of(const std::string& path) {
        auto got = get_json(admin_client(), path);
        return got.ok() ? *got : Json();
    }

    CallResult act(const Json& target, const std::optional<std::string>& namespace_,
                   const std::string& name, Json action, Json extra = Json::object()) {
        Json args = {
            {"id", id_}, {"target", target}, {"name", name}, {"action", std::move(action)}};
        if (namespace_)
            args["namespace"] = *namespace_;
        for (auto& [key, value] : extra.items())
            args[key] = value;
        return call("resource_action", std::move(args));
    }
};

inline Json deployments() {
    return target_json("apps", "v1", "Deployment", "deployments", true);
}
inline Json pods() {
    return target_json("", "v1", "Pod", "pods", true);
}
inline Json nodes() {
    return target_json("", "v1", "Node", "nodes", false);
}
inline Json cronjobs() {
    return target_json("batch", "v1", "CronJob", "cronjobs", true);
}
inline Json configmaps() {
    return target_json("", "v1", "ConfigMap", "configmaps", true);
}
inline Json secrets() {
    return target_json("", "v1", "Secret", "secrets", true);
}

inline Json deployment(const std::string& ns, const std::string& name, int replicas) {
    return {
        {"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata", {{"name", name}, {"namespace", ns}}},
        {"spec",
         {{"replicas", replicas},
          {"selector", {{"matchLabels", {{"app", name}}}}},
          {"template",
           {{"metadata", {{"labels", {{"app", name}}}}},
            {"spec", {{"containers", Json::array({{{"name", "c"}, {"image", "nginx:1"}}})}}}}}}}};
}

} // namespace velor::kube::testing
