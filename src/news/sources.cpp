/*
 * Builds the news source list from a fixed table of built-in feeds and the custom sources in the
 * preferences. Each table row names one of three sites and a path on it, and to_source joins the
 * chosen FeedSites address to that path, so tests can swap the sites without touching the table.
 * builtin_news_sources lists every built-in row in table order and marks it disabled only when its
 * id appears in the preferences' disabled list. It then appends the custom sources, dropping any
 * whose id matches a built-in id.
 */
#include "news/sources.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "logging.hpp"

namespace velor::news {

namespace {

// Selects which FeedSites address a row's path is appended to.
enum class Site { code_hosting, kubernetes, cncf };

// One table row; its text fields view string literals, so the rows stay valid for the whole run,
// and to_source copies them into owned strings.
struct BuiltIn {
    std::string_view id;
    std::string_view name;
    Site site;
    std::string_view path;
    bool general;
    // Copied one by one into the source's components; an empty list gives a source with no
    // components.
    std::initializer_list<std::string_view> components;
};

// Built once on first call and shared afterwards. The array size must equal the number of rows:
// more rows fail to compile, and fewer would leave trailing rows with empty ids and paths.
const std::array<BuiltIn, 18>& builtin_table() {
    static const std::array<BuiltIn, 18> table{{
        {"k8s-releases",
         "Kubernetes releases",
         Site::code_hosting,
         "/kubernetes/kubernetes/releases.atom",
         false,
         {"kubernetes"}},
        {"k8s-cve",
         "Kubernetes security (official CVE feed)",
         Site::kubernetes,
         "/docs/reference/issues-security/official-cve-feed/feed.xml",
         false,
         {"kubernetes"}},
        {"rke2",
         "RKE2 releases",
         Site::code_hosting,
         "/rancher/rke2/releases.atom",
         false,
         {"rke2"}},
        {"rancher",
         "Rancher releases",
         Site::code_hosting,
         "/rancher/rancher/releases.atom",
         false,
         {"rancher"}},
        {"ingress-nginx",
         "ingress-nginx releases",
         Site::code_hosting,
         "/kubernetes/ingress-nginx/releases.atom",
         false,
         {"ingress-nginx"}},
        {"cert-manager",
         "cert-manager releases",
         Site::code_hosting,
         "/cert-manager/cert-manager/releases.atom",
         false,
         {"cert-manager"}},
        {"argo-cd",
         "Argo CD releases",
         Site::code_hosting,
         "/argoproj/argo-cd/releases.atom",
         false,
         {"argo-cd", "argocd"}},
        {"containerd",
         "containerd releases",
         Site::code_hosting,
         "/containerd/containerd/releases.atom",
         false,
         {"containerd"}},
        {"coredns",
         "CoreDNS releases",
         Site::code_hosting,
         "/coredns/coredns/releases.atom",
         false,
         {"coredns"}},
        {"calico",
         "Calico releases",
         Site::code_hosting,
         "/projectcalico/calico/releases.atom",
         false,
         {"calico"}},
        {"cilium",
         "Cilium releases",
         Site::code_hosting,
         "/cilium/cilium/releases.atom",
         false,
         {"cilium"}},
        {"prometheus-charts",
         "Prometheus community charts",
         Site::code_hosting,
         "/prometheus-community/helm-charts/releases.atom",
         false,
         {"kube-prometheus-stack", "prometheus", "prometheus-node-exporter", "kube-state-metrics",
          "prometheus-blackbox-exporter"}},
        {"grafana",
         "Grafana releases",
         Site::code_hosting,
         "/grafana/grafana/releases.atom",
         false,
         {"grafana"}},
        {"loki",
         "Loki releases",
         Site::code_hosting,
         "/grafana/loki/releases.atom",
         false,
         {"loki"}},
        {"etcd",
         "etcd releases",
         Site::code_hosting,
         "/etcd-io/etcd/releases.atom",
         false,
         {"etcd"}},
        {"helm", "Helm releases", Site::code_hosting, "/helm/helm/releases.atom", true, {"helm"}},
        {"k8s-blog", "Kubernetes blog", Site::kubernetes, "/feed.xml", true, {}},
        {"cncf-blog", "CNCF blog", Site::cncf, "/feed/", true, {}},
    }};
    return table;
}

// The cncf case breaks out to the return after the switch, which also serves any value outside the
// enum, so every path returns a reference into `sites` that lives as long as that object.
const std::string& site_address(const FeedSites& sites, Site site) {
    switch (site) {
    case Site::code_hosting:
        return sites.code_hosting;
    case Site::kubernetes:
        return sites.kubernetes;
    case Site::cncf:
        break;
    }
    return sites.cncf;
}

NewsSource to_source(const BuiltIn& entry, const FeedSites& sites) {
    NewsSource source;
    source.id = std::string(entry.id);
    source.name = std::string(entry.name);
    source.url = site_address(sites, entry.site) + std::string(entry.path);
    source.general = entry.general;
    for (auto component : entry.components)
        source.components.emplace_back(component);
    return source;
}

} // namespace

// Exact, case-sensitive comparison against each of the 18 rows.
bool is_builtin_source_id(std::string_view id) {
    const auto& table = builtin_table();
    return std::any_of(table.begin(), table.end(),
                       [&](const BuiltIn& entry) { return entry.id == id; });
}

std::vector<ListedSource> builtin_news_sources(const NewsPreferences& preferences,
                                               const FeedSites& sites) {
    std::vector<ListedSource> list;
    // Reserves for the largest possible list; dropped custom sources only leave capacity unused.
    list.reserve(builtin_table().size() + preferences.custom.size());
    for (const auto& entry : builtin_table()) {
        // An id in `disabled` that matches no row has no effect, and a disabled row stays in the
        // list with enabled false, so callers still see it.
        bool disabled = std::find(preferences.disabled.begin(), preferences.disabled.end(),
                                  entry.id) != preferences.disabled.end();
        // Fields in order: source, built_in, enabled.
        list.push_back({to_source(entry, sites), true, !disabled});
    }
    for (const auto& custom : preferences.custom) {
        if (is_builtin_source_id(custom.id)) {
            // Two sources on one cache entry would overwrite each other's items.
            log::warn("velor_lib::news", "custom news source reuses a built-in id",
                      {{"source", custom.id}});
            continue;
        }
        // Custom sources are never checked against `disabled`, so they are always enabled.
        list.push_back({custom, false, true});
    }
    return list;
}

} // namespace velor::news
