// Port forwards through the dispatcher: real TCP bytes from local clients through the
// simulator's port-forward endpoint to a server standing in for the pod port; services turned
// into a ready pod; the remembered list; and the ends of a forward.
#include <filesystem>
#include <fstream>

#include "kube/runtime.hpp"
#include "kube/saved_forwards.hpp"
#include "session_hooks.hpp"
#include "unit/sessions/sessions_fixture.hpp"
#include "unit/sessions/tcp_peers.hpp"

namespace velor::kube::testing {
namespace {

// Each test forwards into its own namespace. Local ports come from the app unless a test asks for
// one.
class ForwardCommands : public SessionCommands {
protected:
    void SetUp() override {
        SessionCommands::SetUp();
        ns_ = fresh_namespace("fwd");
    }
    void target(const std::string& pod, int port, const std::string& address) {
        // The simulator routes connections to this pod and port on to the given address, usually
        // an EchoServer owned by the test.
        sim().admin("POST", "/portforward",
                    {{"namespace", ns_}, {"pod", pod}, {"port", port}, {"target", address}});
    }
    Json start_args(const std::string& kind, const std::string& name, int port,
                    int local_port = 0) {
        // A localPort of 0 asks for a free local port, as the busy-port hint describes.
        return {{"id", id_},    {"namespace", ns_},        {"kind", kind},  {"name", name},
                {"port", port}, {"localPort", local_port}, {"https", false}};
    }
    ClusterRuntime& runtime() { return *harness_.app().state<ClusterRuntime>(); }
    static std::uint16_t local_port(const Json& info) { return info["localPort"]; }
    // A failed connect to the local port shows that its listener is gone.
    static bool refuses(std::uint16_t port) { return !test::TcpClient::connect(port).has_value(); }

    std::string ns_;
};

TEST_F(ForwardCommands, CarriesBytesOfSeveralConnectionsBothWays) {
    test::EchoServer server;
    sim().seed(running_pod(ns_, "web"));
    target("web", 8080, server.address());
    auto info = ok("portforward_start", start_args("pod", "web", 8080));
    EXPECT_EQ(info["target"], "pod/web");
    EXPECT_EQ(info["pod"], "web");
    EXPECT_EQ(info["remotePort"], 8080);
    EXPECT_EQ(info["saved"].get<std::string>().size(), 36u);
    const auto port = local_port(info);
    // A local port of 0 in the reply would mean no listener was opened.
    ASSERT_NE(port, 0);

    std::vector<test::TcpClient> clients;
    // All four connections are open at once before anything is sent, and each answer is checked on
    // its own client, so bytes of one connection never reach another.
    for (int i = 0; i < 4; ++i) {
        auto client = test::TcpClient::connect(port);
        ASSERT_TRUE(client);
        clients.push_back(std::move(*client));
    }
    for (int i = 0; i < 4; ++i)
        clients[i].send("hello " + std::to_string(i));
    for (int i = 0; i < 4; ++i) {
        const std::string expected = "echo:hello " + std::to_string(i);
        EXPECT_EQ(clients[i].receive(expected.size()), expected);
    }
    // A big write goes through whole.
    const std::string big(200000, 'b');
    clients[0].send(big);
    // The echo server puts the five-byte "echo:" before what it sends back. A 200000-byte write
    // may come back in pieces, so the read leaves room for eight such prefixes and then counts
    // only the b's.
    auto answer = clients[0].receive(big.size() + 5 * 8);
    EXPECT_EQ(std::count(answer.begin(), answer.end(), 'b'), static_cast<long>(big.size()));

    auto listed = ok("portforward_list", Json::object());
    ASSERT_EQ(listed.size(), 1u);
    // A running forward is listed with the same object that its start returned.
    EXPECT_EQ(listed[0], info);

    EXPECT_EQ(ok("portforward_stop", {{"forward", info["id"]}}), nullptr);
    // Stopping closes the local listener and empties the list.
    EXPECT_TRUE(refuses(port));
    EXPECT_EQ(ok("portforward_list", Json::object()), Json::array());
}

TEST_F(ForwardCommands, TheEndOfTheRemoteSideReachesTheLocalClient) {
    test::EchoServer server(true);
    sim().seed(running_pod(ns_, "once"));
    target("once", 9000, server.address());
    auto port = local_port(ok("portforward_start", start_args("pod", "once", 9000)));
    auto client = test::TcpClient::connect(port);
    ASSERT_TRUE(client);
    client->send("bye");
    // "echo:bye" is exactly eight bytes, the whole answer. The close that follows must reach the
    // client as the peer's end.
    EXPECT_EQ(client->receive(8), "echo:bye");
    EXPECT_TRUE(client->closed_by_peer());
}

// Each finished client takes its tunnel and its pod-side connection with it.
TEST_F(ForwardCommands, AClosedLocalClientClosesThePodSide) {
    test::EchoServer server;
    sim().seed(running_pod(ns_, "web"));
    target("web", 8080, server.address());
    auto info = ok("portforward_start", start_args("pod", "web", 8080));
    for (int i = 0; i < 3; ++i) {
        auto client = test::TcpClient::connect(local_port(info));
        ASSERT_TRUE(client);
        client->send("ping " + std::to_string(i));
        // "echo:ping 0" is 11 bytes. The client is destroyed at the end of each pass, which closes
        // its connection.
        EXPECT_EQ(client->receive(11), "echo:ping " + std::to_string(i));
        if (i == 0)
            client->finish_sending(); // a half-close counts as the end as well
    }
    // The server sees three closes: one half-close followed by teardown, and two plain closes. The
    // forward itself keeps running.
    EXPECT_TRUE(eventually([&] { return server.peer_closes() == 3; })) << server.peer_closes();
    EXPECT_EQ(ok("portforward_list", Json::object()).size(), 1u); // the forward goes on
    ok("portforward_stop", {{"forward", info["id"]}});
}

TEST_F(ForwardCommands, APortNobodyServesClosesTheClientAndSaysWhy) {
    sim().seed(running_pod(ns_, "idle"));
    // No target was set for port 7070, so the simulator has nothing to connect the pod side to.
    auto info = ok("portforward_start", start_args("pod", "idle", 7070));
    // lastError appears only after a connection has tried the pod side.
    EXPECT_FALSE(info.contains("lastError"));
    auto client = test::TcpClient::connect(local_port(info));
    ASSERT_TRUE(client);
    client->send("anyone?");
    // The failed pod-side connection closes the local client, and the reason is kept on the
    // forward's entry.
    EXPECT_TRUE(client->closed_by_peer());
    auto listed = ok("portforward_list", Json::object());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed[0].value("lastError", "").find("connection refused"), std::string::npos)
        << listed[0];

    // A pod that has gone: the tunnel cannot open, and the state says so.
    sim().admin("DELETE", "/objects",
                {{"apiVersion", "v1"}, {"kind", "Pod"}, {"namespace", ns_}, {"name", "idle"}});
    // The listener still accepts after the pod is deleted. Only the tunnel fails, so the client is
    // closed.
    auto late = test::TcpClient::connect(local_port(info));
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->closed_by_peer());
    // The new error is recorded after the close, so the list is polled until it names the missing
    // pod.
    EXPECT_TRUE(eventually([&] {
        auto now = ok("portforward_list", Json::object());
        return now.size() == 1 &&
               now[0].value("lastError", "").find("not found") != std::string::npos;
    })) << ok("portforward_list", Json::object());
    ok("portforward_stop", {{"forward", info["id"]}});
}

TEST_F(ForwardCommands, IdleTunnelsAndShellsPing) {
    // A 100 ms ping interval lets pings from idle streams show quickly. The simulator counts pings
    // under keys such as "portforward ns/pod" and "exec ns/pod".
    runtime().set_stream_ping_interval(std::chrono::milliseconds(100));
    test::EchoServer server;
    sim().seed(running_pod(ns_, "quiet"));
    target("quiet", 8080, server.address());
    auto info = ok("portforward_start", start_args("pod", "quiet", 8080));
    auto client = test::TcpClient::connect(local_port(info));
    ASSERT_TRUE(client);
    // One round trip ensures a tunnel exists before pings are counted.
    client->send("x");
    EXPECT_EQ(client->receive(6), "echo:x");
    const std::string forward_key = "portforward " + ns_ + "/quiet";
    EXPECT_TRUE(
        eventually([&] { return sim().admin("GET", "/pings").value(forward_key, 0) >= 2; }));
    ok("portforward_stop", {{"forward", info["id"]}});

    auto session = ok("exec_start", {{"id", id_},
                                     {"namespace", ns_},
                                     {"pod", "quiet"},
                                     {"container", "c"},
                                     {"shell", "sh"},
                                     {"cols", 80},
                                     {"rows", 24},
                                     {"confirmed", false},
                                     {"onEvent", channel_arg}});
    const std::string exec_key = "exec " + ns_ + "/quiet";
    // The exec stream to the same pod is pinged under its own key.
    EXPECT_TRUE(eventually([&] { return sim().admin("GET", "/pings").value(exec_key, 0) >= 2; }));
    ok("exec_stop", {{"session", session}});
}

TEST_F(ForwardCommands, ABusyLocalPortIsRefusedAndLeavesNothing) {
    // The test holds this loopback port open during the start, so the port is busy.
    int busy = test::listen_on_loopback();
    const auto port = test::port_of(busy);
    sim().seed(running_pod(ns_, "web"));
    auto error = failed("portforward_start", start_args("pod", "web", 8080, port));
    ::close(busy);
    EXPECT_EQ(error["code"], "io");
    EXPECT_EQ(error["message"], "Local port " + std::to_string(port) + " is not free.");
    EXPECT_EQ(error["hint"], "Choose another local port, or leave it empty for a free one.");
    // The refused start leaves no forward listed.
    EXPECT_EQ(ok("portforward_list", Json::object()), Json::array());
    // A remote port of 0 is refused with a request to choose one.
    EXPECT_EQ(failed("portforward_start", start_args("pod", "web", 0))["message"],
              "Choose a port.");
    // For a pod that does not exist, the detail carries the cluster's not-found text.
    EXPECT_NE(failed("portforward_start", start_args("pod", "ghost", 80))["detail"]
                  .get<std::string>()
                  .find("not found"),
              std::string::npos);
    EXPECT_EQ(ok("portforward_list", Json::object()), Json::array());
}

TEST_F(ForwardCommands, ServicesLeadToTheirFirstReadyPod) {
    test::EchoServer server;
    const Json labels = {{"app", "shop"}};
    sim().seed(running_pod(ns_, "shop-cold", {}, labels, false));
    // Both pods match the selector, and only the second is marked ready, so the service must lead
    // to it.
    sim().seed(running_pod(ns_, "shop-warm", {}, labels, true));
    target("shop-warm", 8080, server.address());
    auto service = [&](const std::string& name, Json selector, Json ports) {
        sim().seed({{"apiVersion", "v1"},
                    {"kind", "Service"},
                    {"metadata", {{"name", name}, {"namespace", ns_}}},
                    {"spec", {{"selector", selector}, {"ports", ports}}}});
    };
    // The named targetPort "web" resolves through the pod to 8080, the remotePort checked below.
    service("shop", labels, {{{"port", 80}, {"targetPort", "web"}}});
    // An empty selector counts as no pod selector.
    service("bare", Json::object(), {{{"port", 80}}});
    // The pod has no port named "metrics", so this target port cannot be resolved.
    service("nameless", labels, {{{"port", 81}, {"targetPort", "metrics"}}});
    // This selector matches no pod, so no ready pod is found.
    service("idle", {{"app", "nobody"}}, {{{"port", 80}}});

    auto info = ok("portforward_start", start_args("service", "shop", 80));
    EXPECT_EQ(info["target"], "service/shop");
    EXPECT_EQ(info["pod"], "shop-warm");
    EXPECT_EQ(info["remotePort"], 8080);
    auto client = test::TcpClient::connect(local_port(info));
    ASSERT_TRUE(client);
    client->send("via service");
    // "echo:via service" is 16 bytes: the five-byte prefix plus the eleven sent.
    EXPECT_EQ(client->receive(16), "echo:via service");

    EXPECT_EQ(failed("portforward_start", start_args("service", "bare", 80))["message"],
              "This service has no pod selector.");
    EXPECT_EQ(failed("portforward_start", start_args("service", "shop", 443))["message"],
              "The service has no such port.");
    auto nameless = failed("portforward_start", start_args("service", "nameless", 81));
    EXPECT_EQ(nameless["message"], "The service's target port name is not on the pod.");
    EXPECT_EQ(nameless["detail"], "metrics");
    EXPECT_EQ(failed("portforward_start", start_args("service", "idle", 80))["message"],
              "No ready pod behind this service.");
    // Every refused start left nothing behind, and only the forward through "shop" runs.
    EXPECT_EQ(ok("portforward_list", Json::object()).size(), 1u);
}

TEST_F(ForwardCommands, RememberedForwardsResumeEditAndGo) {
    test::EchoServer server;
    sim().seed(running_pod(ns_, "web"));
    target("web", 8080, server.address());
    auto info = ok("portforward_start", start_args("pod", "web", 8080));
    const std::string saved_id = info["saved"];
    // The same target again gives the running forward; another local port is refused.
    EXPECT_EQ(ok("portforward_start", start_args("pod", "web", 8080)), info);
    // Asking for local port 1 for the same target is refused, and the message names the port
    // already in use.
    EXPECT_EQ(failed("portforward_start", start_args("pod", "web", 8080, 1))["message"],
              "This port is already forwarded on 127.0.0.1:" + std::to_string(local_port(info)) +
                  ".");

    // Each remembered entry carries the saved record, the running forward's info if there is one,
    // and an error that is null while none is recorded.
    auto saved = ok("portforward_saved", {{"id", id_}});
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["saved"]["id"], saved_id);
    EXPECT_EQ(saved[0]["saved"]["localPort"], info["localPort"]);
    EXPECT_EQ(saved[0]["running"], info);
    EXPECT_EQ(saved[0]["error"], nullptr);

    ok("portforward_stop", {{"forward", info["id"]}});
    // Stopping keeps the remembered entry and sets running back to null.
    EXPECT_EQ(ok("portforward_saved", {{"id", id_}})[0]["running"], nullptr);
    auto resumed = ok("portforward_resume", {{"entry", saved_id}});
    // Resuming makes a forward with a new id on the remembered local port.
    EXPECT_NE(resumed["id"], info["id"]);
    EXPECT_EQ(resumed["localPort"], info["localPort"]);
    EXPECT_EQ(resumed["saved"], saved_id);
    auto client = test::TcpClient::connect(local_port(resumed));
    ASSERT_TRUE(client);
    client->send("again");
    EXPECT_EQ(client->receive(10), "echo:again");

    // Only the HTTPS mark changes: no restart.
    auto marked = ok("portforward_edit", {{"entry", saved_id}, {"localPort", 0}, {"https", true}});
    // The forward keeps its id, so the running forward was kept and only marked.
    EXPECT_EQ(marked["id"], resumed["id"]);
    EXPECT_EQ(marked["https"], true);
    EXPECT_EQ(ok("portforward_open", {{"forward", resumed["id"]}}), nullptr);
    // Because of the HTTPS mark, the address opened through the shell uses the https scheme.
    EXPECT_EQ(harness_.shell().opened().back(),
              "https://127.0.0.1:" + std::to_string(local_port(resumed)) + "/");

    // A busy port on edit: the entry keeps the new port, nothing runs, the error is shown.
    int busy = test::listen_on_loopback();
    auto failed_edit =
        failed("portforward_edit",
               {{"entry", saved_id}, {"localPort", test::port_of(busy)}, {"https", true}});
    // The edit fails with an io error, like a start on a busy port.
    EXPECT_EQ(failed_edit["code"], "io");
    auto after = ok("portforward_saved", {{"id", id_}});
    EXPECT_EQ(after[0]["saved"]["localPort"], test::port_of(busy));
    EXPECT_EQ(after[0]["running"], nullptr);
    // The failed edit's message is recorded as the entry's error.
    EXPECT_EQ(after[0]["error"], failed_edit["message"]);
    ::close(busy);

    // An id that is not remembered is ignored, and the call still answers null.
    EXPECT_EQ(ok("portforward_remove", {{"entries", {saved_id, "not-remembered"}}}), nullptr);
    EXPECT_EQ(ok("portforward_saved", {{"id", id_}}), Json::array());
    // Resuming a removed entry is refused.
    EXPECT_EQ(failed("portforward_resume", {{"entry", saved_id}})["message"],
              "This port forward was removed.");
    // Opening a forward id that is not running is refused.
    EXPECT_EQ(failed("portforward_open", {{"forward", 4000000}})["message"],
              "This port forward has stopped.");
}

TEST_F(ForwardCommands, TheFileIsPrettyAndADamagedOneIsReported) {
    test::EchoServer server;
    sim().seed(running_pod(ns_, "web"));
    target("web", 8080, server.address());
    auto info = ok("portforward_start", start_args("pod", "web", 8080));
    auto file = harness_.app().state<SavedForwards>()->file();
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The file starts with the "forwards" array, uses two-space indentation, and puts "id" first
    // in each entry.
    EXPECT_EQ(text.rfind("{\n  \"forwards\": [\n    {\n      \"id\": ", 0), 0u) << text;
    EXPECT_NE(text.find("\"kind\": \"pod\""), std::string::npos);
    // The file has no trailing newline.
    EXPECT_NE(text.back(), '\n');

    std::ofstream(file)
        << R"({"forwards":[{"id":"x","clusterId":"c","namespace":"n","kind":"deployment","name":"a","port":1,"localPort":2,"https":false}]})";
    auto damaged = failed("portforward_saved", {{"id", id_}});
    EXPECT_EQ(damaged["message"], "The port forwards file is damaged.");
    // A start must also save, so it reads the damaged file and fails with the same message.
    EXPECT_EQ(failed("portforward_start", start_args("pod", "web", 9999))["message"],
              "The port forwards file is damaged.");
    std::filesystem::remove(file);
    // A missing file reads as an empty list.
    EXPECT_EQ(ok("portforward_saved", {{"id", id_}}), Json::array());
    ok("portforward_stop", {{"forward", info["id"]}});
}

TEST_F(ForwardCommands, ReloadSignOutDisconnectAndRemovalStopForwards) {
    test::EchoServer server;
    sim().seed(running_pod(ns_, "web"));
    target("web", 8080, server.address());
    auto first = ok("portforward_start", start_args("pod", "web", 8080));
    // A reload stops the forward and closes its listener, and the list becomes empty.
    reset_sessions_on_reload(harness_.app());
    EXPECT_TRUE(refuses(local_port(first)));
    EXPECT_EQ(ok("portforward_list", Json::object()), Json::array());

    // Each stage below resumes the same remembered entry, so every ending is tested on a running
    // forward.
    auto second = ok("portforward_resume", {{"entry", first["saved"]}});
    sign_out_here();
    EXPECT_TRUE(refuses(local_port(second)));
    EXPECT_TRUE(runtime().port_forwards().list().empty());

    // Sign-in is needed again before the entry can be resumed after sign-out.
    sign_in_here();
    auto third = ok("portforward_resume", {{"entry", first["saved"]}});
    // A disconnect stops the forwards of that cluster.
    ok("cluster_disconnect", {{"id", id_}});
    EXPECT_TRUE(refuses(local_port(third)));

    auto fourth = ok("portforward_resume", {{"entry", first["saved"]}});
    // Removing the cluster stops its forward as well.
    EXPECT_EQ(ok("clusters_remove", {{"id", id_}}), nullptr);
    EXPECT_TRUE(refuses(local_port(fourth)));
    // The removed cluster's remembered forwards are cleared.
    EXPECT_TRUE(harness_.app().state<SavedForwards>()->load()->empty());
}

} // namespace
} // namespace velor::kube::testing
