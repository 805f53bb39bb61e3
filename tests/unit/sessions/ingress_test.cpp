// Ingress addresses: only an address the Ingress's own rules serve is opened in the browser.
#include "kube/ingress.hpp"
#include "unit/sessions/sessions_fixture.hpp"

namespace velor::kube::testing {
namespace {

TEST(IngressAddresses, FollowTheRulesHostsPathsAndTls) {
    auto addresses = [](const char* spec) {
        // The helper wraps each spec in an Ingress-shaped object, which is the shape
        // ingress_addresses reads.
        return ingress_addresses(Json{{"spec", Json::parse(spec)}});
    };
    // The rule's host is listed under tls, so each of its paths becomes an https address.
    EXPECT_EQ(
        addresses(R"({"tls":[{"hosts":["shop.example.com"]}],"rules":[{"host":"shop.example.com",
              "http":{"paths":[{"path":"/"},{"path":"/api"}]}}]})"),
        (std::vector<std::string>{"https://shop.example.com/", "https://shop.example.com/api"}));
    // A tls entry with no hosts list still gives https for the rule's host, and a path entry with
    // no path becomes "/".
    EXPECT_EQ(addresses(R"({"tls":[{}],"rules":[{"host":"a.example.com","http":{"paths":[{}]}}]})"),
              std::vector<std::string>{"https://a.example.com/"});
    // The wildcard tls host is not matched against the rule's host, so this address stays http.
    EXPECT_EQ(addresses(R"({"tls":[{"hosts":["*.example.com"]}],"rules":[{"host":"b.example.com",
              "http":{"paths":[{"path":"/x"}]}}]})"),
              std::vector<std::string>{"http://b.example.com/x"});
    // A wildcard rule host, a rule with no host, and a rule with no http section all give no
    // address.
    EXPECT_TRUE(
        addresses(
            R"({"rules":[{"host":"*.example.com","http":{"paths":[{}]}},{"http":{"paths":[{}]}},
              {"host":"c.example.com"}]})")
            .empty());
    // An object without a spec gives no addresses.
    EXPECT_TRUE(ingress_addresses(Json::object()).empty());
}

class IngressCommands : public SessionCommands {};

TEST_F(IngressCommands, OpensOnlyTheIngresssOwnAddresses) {
    const std::string ns = fresh_namespace("ing");
    sim().seed(Json::parse(R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress",
        "metadata":{"name":"web","namespace":")" +
                           ns + R"("},
        "spec":{"rules":[{"host":"web.example.com","http":{"paths":[{"path":"/","pathType":"Prefix",
        "backend":{"service":{"name":"web","port":{"number":80}}}}]}}]}})"));
    auto args = [&](const std::string& url) {
        return Json{{"id", id_}, {"namespace", ns}, {"name", "web"}, {"url", url}};
    };
    EXPECT_EQ(ok("ingress_open", args("http://web.example.com/")), nullptr);
    EXPECT_EQ(harness_.shell().opened().back(), "http://web.example.com/");
    // The URL must equal an address from the rules exactly, so a different scheme, a missing
    // trailing slash, a query string or another scheme altogether is refused.
    for (const char* refused : {"https://web.example.com/", "http://web.example.com",
                                "http://web.example.com/?q=1", "file:///etc/passwd"})
        EXPECT_EQ(failed("ingress_open", args(refused))["message"],
                  "This address is not one of the ingress's rules.")
            << refused;
    // The fake shell's opener fails from now on, and its text comes back as the failure's detail.
    harness_.shell().fail_opener("no browser");
    auto broken = failed("ingress_open", args("http://web.example.com/"));
    EXPECT_EQ(broken["message"], "The browser could not be opened.");
    EXPECT_EQ(broken["detail"], "no browser");
    // An Ingress name that is not in the cluster is refused before any URL is checked.
    EXPECT_EQ(failed("ingress_open", {{"id", id_},
                                      {"namespace", ns},
                                      {"name", "gone"},
                                      {"url", "http://web.example.com/"}})["message"],
              "This object no longer exists.");
}

} // namespace
} // namespace velor::kube::testing
