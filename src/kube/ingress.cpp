/*
 * Derives browsable URLs from an Ingress object's JSON spec. Each rule with a concrete host yields
 * one URL per HTTP path, and its scheme depends on whether a TLS entry covers that host.
 */
#include "kube/ingress.hpp"

#include <algorithm>

namespace velor::kube {

namespace {

bool tls_covers(const nlohmann::json& spec, const std::string& host) {
    auto tls = spec.find("tls");
    if (tls == spec.end() || !tls->is_array())
        return false;
    return std::any_of(tls->begin(), tls->end(), [&](const nlohmann::json& entry) {
        auto hosts = entry.find("hosts");
        // A TLS entry without a usable hosts list covers every host.
        if (hosts == entry.end() || !hosts->is_array() || hosts->empty())
            return true;
        return std::any_of(hosts->begin(), hosts->end(), [&](const nlohmann::json& h) {
            return h.is_string() && h.get<std::string>() == host;
        });
    });
}

} // namespace

std::vector<std::string> ingress_addresses(const nlohmann::json& ingress) {
    std::vector<std::string> out;
    auto spec = ingress.find("spec");
    if (spec == ingress.end() || !spec->is_object())
        return out;
    for (const auto& rule : spec->value("rules", nlohmann::json::array())) {
        const auto host = rule.value("host", std::string());
        if (host.empty() || host.find('*') != std::string::npos)
            continue;
        const std::string scheme = tls_covers(*spec, host) ? "https" : "http";
        auto http = rule.find("http");
        if (http == rule.end() || !http->is_object())
            continue;
        for (const auto& path : http->value("paths", nlohmann::json::array())) {
            auto text = path.value("path", std::string());
            out.push_back(scheme + "://" + host + (text.empty() ? "/" : text));
        }
    }
    return out;
}

} // namespace velor::kube
