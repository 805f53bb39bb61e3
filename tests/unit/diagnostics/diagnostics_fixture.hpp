// The diagnostics commands through the dispatcher against the cluster simulator: a signed-in
// harness with the simulator imported, a manual clock for the engines and the linger, objects
// seeded in a namespace of their own, and the events a page receives.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/base64.hpp"
#include "diagnostics/hub.hpp"
#include "kube/runtime.hpp"
#include "runtime/clock.hpp"
#include "unit/kube/commands_fixture.hpp"

namespace velor::diagnostics::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A namespace of its own on every run: the simulator outlives a repeated test.
inline std::string fresh_namespace(const std::string& base) {
    static std::atomic<int> runs{0};
    return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
}

// A self-signed certificate that ends `seconds` from now, as PEM text.
inline std::string certificate_pem(long seconds, const std::string& common_name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), seconds);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

inline Json tls_secret(const std::string& ns, const std::string& name, const std::string& pem) {
    return {{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"type", "kubernetes.io/tls"},
            {"metadata", {{"name", name}, {"namespace", ns}}},
            {"data", {{"tls.crt", common::base64_encode(pem)}, {"tls.key", ""}}}};
}

// A pod as its kubelet reports it, with one container in the given state.
inline Json pod_with_state(const std::string& ns, const std::string& name, Json state,
                           Json last_state = Json::object(), int restarts = 0) {
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"namespace", ns}}},
            {"spec", {{"containers", {{{"name", "app"}, {"image", "registry.test/app:1.0"}}}}}},
            {"status",
             {{"phase", "Running"},
              {"containerStatuses",
               {{{"name", "app"},
                 {"image", "registry.test/app:1.0"},
                 {"ready", false},
                 {"restartCount", restarts},
                 {"state", state},
                 {"lastState", last_state}}}}}}};
}

inline Json running_state() {
    return {{"running", {{"startedAt", "2024-01-01T00:00:00Z"}}}};
}
inline Json waiting_state(const std::string& reason) {
    return {{"waiting", {{"reason", reason}, {"message", reason + " here"}}}};
}

inline Json ready_node(const std::string& name) {
    return {
        {"apiVersion", "v1"},
        {"kind", "Node"},
        {"metadata", {{"name", name}}},
        {"status",
         {{"conditions", {{{"type", "Ready"}, {"status", "True"}, {"reason", "KubeletReady"}}}}}}};
}

// A kubelet summary with the volume of one claim, `used` of 100 bytes.
inline Json node_stats(const std::string& node, const std::string& ns, std::uint64_t used,
                       const std::string& claim = "data") {
    return {{"node", {{"nodeName", node}}},
            {"pods",
             {{{"podRef", {{"name", "user"}, {"namespace", ns}}},
               {"volume",
                {{{"name", "data"},
                  {"pvcRef", {{"name", claim}, {"namespace", ns}}},
                  {"usedBytes", used},
                  {"capacityBytes", 100}}}}}}}};
}

inline Json pvc(const std::string& ns, const std::string& name = "data") {
    return {{"apiVersion", "v1"},
            {"kind", "PersistentVolumeClaim"},
            {"metadata", {{"name", name}, {"namespace", ns}}},
            {"spec",
             {{"accessModes", {"ReadWriteOnce"}},
              {"resources", {{"requests", {{"storage", "1Gi"}}}}}}}};
}

class DiagnosticsCommands : public kube::testing::ResourceCommands {
protected:
    static constexpr std::uint32_t channel = 77;
    const std::string channel_arg = "__CHANNEL__:" + std::to_string(channel);

    void SetUp() override {
        ResourceCommands::SetUp();
        hub().set_clocks(clock_, clock_);
    }
    // Engines end before the harness goes, and so do the shared watches they held: a watch
    // still running when the runtime stops would end inside the runtime's shutdown. The
    // runtime stops before the fixture's clocks go: an aborted task may not have ended yet,
    // and the engines and lingering releases point at those clocks.
    void TearDown() override {
        stop_ticking();
        hub().end_all_subscriptions();
        hub().end_all_engines();
        auto watches = harness_.app().state<kube::ClusterRuntime>()->shared_watches();
        EXPECT_TRUE(wait_until([&] { return watches->running_count() == 0; }));
        ResourceCommands::TearDown();
        harness_.runtime().stop();
    }

    DiagnosticsHub& hub() { return harness_.app().state<kube::ClusterRuntime>()->diagnostics(); }

    // Moves the manual clock a second forward every 5 ms, so rebuild and usage ticks come fast.
    void start_ticking() {
        ticking_ = true;
        ticker_ = std::thread([this] {
            while (ticking_) {
                clock_.advance(1s);
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    void stop_ticking() {
        ticking_ = false;
        if (ticker_.joinable())
            ticker_.join();
    }

    std::uint32_t watch(std::uint32_t on = channel) {
        auto id = ok("diagnostics_watch",
                     {{"id", id_}, {"onEvent", "__CHANNEL__:" + std::to_string(on)}});
        return id.get<std::uint32_t>();
    }

    std::vector<Json> events(std::uint32_t on = channel) {
        std::vector<Json> out;
        for (const auto& text : harness_.page().events(on))
            out.push_back(Json::parse(text));
        return out;
    }

    // The newest event once `done` holds for it; null after 30 s.
    Json wait_for(const std::function<bool(const Json&)>& done, std::uint32_t on = channel) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto all = events(on);
            if (!all.empty() && done(all.back()))
                return all.back();
            std::this_thread::sleep_for(10ms);
        }
        auto all = events(on);
        ADD_FAILURE() << "no such event; last: " << (all.empty() ? "none" : all.back().dump());
        return nullptr;
    }

    bool wait_until(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    runtime::ManualClock clock_{std::chrono::system_clock::now()};
    std::atomic<bool> ticking_{false};
    std::thread ticker_;
};

// The findings of an event about objects of one namespace.
inline std::vector<Json> findings_in(const Json& event, const std::string& ns) {
    std::vector<Json> out;
    for (const auto& f : event["findings"])
        if (f["object"]["namespace"] == ns)
            out.push_back(f);
    return out;
}

inline bool has_finding(const Json& event, const std::string& rule, const std::string& ns,
                        const std::string& name) {
    for (const auto& f : event["findings"])
        if (f["rule"] == rule && f["object"]["namespace"] == ns && f["object"]["name"] == name)
            return true;
    return false;
}

// A group item of the report about this object.
inline bool has_group_item(const Json& event, const std::string& rule, const std::string& ns,
                           const std::string& name) {
    if (!event["health"].is_object())
        return false;
    for (const auto& g : event["health"]["groups"])
        if (g["rule"] == rule)
            for (const auto& item : g["items"])
                if (item["object"]["namespace"] == ns && item["object"]["name"] == name)
                    return true;
    return false;
}

} // namespace velor::diagnostics::testing
