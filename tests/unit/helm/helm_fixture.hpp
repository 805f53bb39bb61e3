// Helm through the dispatcher: releases planted in the cluster simulator as Helm stores them
// (a Secret per revision, its payload gzip + base64 inside the API's own base64), and a fake
// `helm` executable beside the program that records its arguments, environment, files and
// standard input per run and answers as the test scripts it.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "unit/kube/commands_fixture.hpp"

namespace velor::helm_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string gzip(const std::string& bytes) {
    z_stream stream{};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A release document as Helm writes it.
inline Json release_document(const std::string& ns, const std::string& name, int revision,
                             const std::string& status, const std::string& manifest = "",
                             Json config = Json::object(), Json chart_values = Json::object()) {
    return {
        {"name", name},
        {"namespace", ns},
        {"version", revision},
        {"info",
         {{"first_deployed", "2024-01-01T00:00:00Z"},
          {"last_deployed", "2024-01-0" + std::to_string(1 + revision % 9) + "T00:00:00Z"},
          {"status", status},
          {"description", "Upgrade complete"},
          {"notes", "Thanks for installing " + name}}},
        {"chart",
         {{"metadata",
           {{"name", "web"},
            {"version", "1.2." + std::to_string(revision)},
            {"appVersion", "2.0"},
            {"apiVersion", "v2"}}},
          {"values", chart_values},
          {"templates", Json::array({{{"name", "templates/deploy.yaml"},
                                      {"data", common::base64_encode("kind: Deployment\n")}}})}}},
        {"config", config},
        {"manifest", manifest},
        {"hooks", Json::array()}};
}

// The storage Secret of one revision; `payload` is what Helm puts under data.release before
// the API's own base64 (by default the gzip of the document in base64).
inline Json release_secret(const std::string& ns, const std::string& name, int revision,
                           const std::string& payload) {
    return {{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"type", "helm.sh/release.v1"},
            {"metadata",
             {{"name", "sh.helm.release.v1." + name + ".v" + std::to_string(revision)},
              {"namespace", ns},
              {"labels",
               {{"owner", "helm"},
                {"name", name},
                {"version", std::to_string(revision)},
                {"status", "deployed"}}}}},
            {"data", {{"release", common::base64_encode(payload)}}}};
}

inline std::string helm_payload(const Json& document) {
    return common::base64_encode(gzip(document.dump()));
}

inline const std::string web_manifest =
    "---\n# Source: web/templates/svc.yaml\napiVersion: v1\nkind: Service\nmetadata:\n  name: "
    "web\n---\n# Source: web/templates/deploy.yaml\napiVersion: apps/v1\nkind: Deployment\n"
    "metadata:\n  name: web\n  namespace: other\n---\n# Source: web/templates/secret.yaml\n"
    "apiVersion: v1\nkind: Secret\nmetadata:\n  name: creds\ndata:\n  password: c2VjcmV0\n";

// The scripted fake helm: every run leaves run<N>/ with args (one per line), env, stdin, the
// kubeconfig and values it was given, the modes of the kubeconfig and its folder, and a copy of
// a chart folder it was pointed at.
class FakeHelm {
public:
    FakeHelm(const fs::path& helm_path, const fs::path& record)
        : path_(helm_path), record_(record) {
        fs::create_directories(record_);
        fs::create_directories(path_.parent_path());
        write_text(path_, script());
        fs::permissions(path_, fs::perms::owner_all);
    }
    ~FakeHelm() {
        std::error_code ignored;
        fs::remove(path_, ignored);
        fs::remove_all(record_, ignored);
    }

    void answer(const std::string& out, const std::string& err = "", int exit_code = 0) {
        write_text(record_ / "stdout", out);
        write_text(record_ / "stderr", err);
        write_text(record_ / "exit", std::to_string(exit_code));
    }
    void hang() { write_text(record_ / "sleep", "30"); }
    // Also leaves a child of its own running while it hangs (its pid in run<N>/child).
    void hang_with_child() {
        write_text(record_ / "child", "1");
        hang();
    }
    // Also prints its arguments on standard output and standard error.
    void echo_args() { write_text(record_ / "echo", "1"); }

    int runs() const {
        auto text = read_text(record_ / "count");
        return text.empty() ? 0 : std::stoi(text);
    }
    fs::path run(int n) const { return record_ / ("run" + std::to_string(n)); }
    std::vector<std::string> args(int n) const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(run(n) / "args"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string env(int n, const std::string& name) const {
        std::istringstream in(read_text(run(n) / "env"));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(name + "="))
                return line.substr(name.size() + 1);
        return "<unset>";
    }
    std::string file(int n, const std::string& name) const { return read_text(run(n) / name); }

private:
    std::string script() const {
        const std::string r = record_.string();
        return "#!/bin/sh\nR='" + r +
               "'\n"
               "n=$(cat \"$R/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$R/count\"\n"
               "d=\"$R/run$n\"; mkdir -p \"$d\"\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args\"; done\n"
               "env > \"$d/env\"\n"
               "cat > \"$d/stdin\"\n"
               "prev=''\n"
               "for a in \"$@\"; do\n"
               "  if [ \"$prev\" = --kubeconfig ]; then cp \"$a\" \"$d/kubeconfig\";"
               " stat -c %a \"$a\" > \"$d/kubeconfig.mode\";"
               " stat -c %a \"$(dirname \"$a\")\" > \"$d/work.mode\";"
               " dirname \"$a\" > \"$d/work.path\"; fi\n"
               "  case \"$a\" in */values.yaml) cp \"$a\" \"$d/values\" ;; esac\n"
               "  case \"$a\" in */chart) cp -r \"$a\" \"$d/chart\" ;; esac\n"
               "  prev=\"$a\"\n"
               "done\n"
               "[ -f \"$R/echo\" ] && echo \"$@\" && echo \"Error: $*\" >&2\n"
               "[ -f \"$R/stdout\" ] && cat \"$R/stdout\"\n"
               "[ -f \"$R/stderr\" ] && cat \"$R/stderr\" >&2\n"
               "[ -f \"$R/child\" ] && { sleep 31 & echo $! > \"$d/child.tmp\";"
               " mv \"$d/child.tmp\" \"$d/child\"; }\n"
               "[ -f \"$R/sleep\" ] && exec sleep \"$(cat \"$R/sleep\")\"\n"
               "exit $(cat \"$R/exit\" 2>/dev/null || echo 0)\n";
    }

    fs::path path_;
    fs::path record_;
};

inline std::string fresh_name(const std::string& base) {
    static int runs = 0;
    return base + "-" + std::to_string(::getpid() % 10000) + "-" + std::to_string(++runs);
}

// A harness with the simulator imported as a cluster, a fake helm, and helpers to plant
// releases and to set the cluster's protections.
class HelmCommands : public kube::testing::ResourceCommands {
protected:
    void SetUp() override {
        ResourceCommands::SetUp();
        helm_ = std::make_unique<FakeHelm>(harness_.folders().resources / "bin" / "helm",
                                           harness_.root() / "helm-record");
        ns_ = fresh_name("helm");
    }
    void TearDown() override {
        helm_.reset();
        ResourceCommands::TearDown();
    }

    void plant(const Json& document) {
        const auto& ns = document["namespace"].get<std::string>();
        const auto& name = document["name"].get<std::string>();
        sim_.seed(release_secret(ns, name, document["version"], helm_payload(document)));
    }
    void plant_raw(const std::string& name, int revision, const std::string& payload) {
        sim_.seed(release_secret(ns_, name, revision, payload));
    }
    // web at revisions 1 (superseded) and 2 (deployed).
    void plant_web() {
        plant(release_document(ns_, "web", 1, "superseded", web_manifest));
        plant(release_document(ns_, "web", 2, "deployed", web_manifest, Json{{"replicas", 3}},
                               Json{{"replicas", 1}, {"image", "nginx"}}));
    }
    void protect(const std::string& environment, bool confirm, bool read_only = false) {
        ok("clusters_update", {{"id", id_},
                               {"patch",
                                {{"environment", environment},
                                 {"confirmChanges", confirm},
                                 {"readOnly", read_only}}}});
    }
    Json audit_entries() { return ok("audit_recent", {{"limit", 100}}); }

    std::unique_ptr<FakeHelm> helm_;
    std::string ns_;
};

} // namespace velor::helm_test
