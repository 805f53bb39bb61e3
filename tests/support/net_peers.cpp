/*
 * Sets up the network peers the tests talk to: test certificates made once per program with
 * openssl, temporary folders removed when the program ends, and child processes for a node TLS
 * server, a tinyproxy HTTP proxy and a dante SOCKS server on 127.0.0.1. start_node_peer fills
 * missing TLS options from the shared certificate files. Each start function returns a Peer
 * holding the process and its port, and throws std::runtime_error when the peer does not come up
 * in time.
 */
#include "support/net_peers.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velor::test {

namespace {

// A file that cannot be opened gives an empty string rather than an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The error message shows only the first two arguments, such as "openssl req", then the captured
// output.
void run_or_throw(const std::vector<std::string>& argv) {
    ProcessOptions options;
    auto [status, out] = run_capture(argv, options);
    if (status != 0)
        throw std::runtime_error("command failed: " + argv.at(0) + " " + argv.at(1) + ": " + out);
}

// Makes an unencrypted P-256 key (-nodes) and a signing request with the given common name; the
// certificate's other names come later from the extension text in sign.
void make_key_and_csr(const std::string& dir, const std::string& name, const std::string& cn) {
    run_or_throw({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr",
                  "-subj", "/CN=" + cn});
}

// Signs name.csr with ca into name.pem, valid for three days; -CAcreateserial makes the serial
// file on first use, and the extension text sets constraints, usage and alternative names.
void sign(const std::string& dir, const std::string& name, const std::string& ext) {
    write_file(dir + "/" + name + ".ext", ext);
    run_or_throw({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA",
                  dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-CAcreateserial", "-days", "3",
                  "-out", dir + "/" + name + ".pem", "-extfile", dir + "/" + name + ".ext"});
}

// A self-signed P-256 CA whose extensions let it sign certificates and revocation lists.
void make_ca(const std::string& dir, const std::string& name, const std::string& cn) {
    run_or_throw({"openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-keyout",
                  dir + "/" + name + ".key",
                  "-out",
                  dir + "/" + name + ".pem",
                  "-days",
                  "3",
                  "-subj",
                  "/CN=" + cn,
                  "-addext",
                  "basicConstraints=critical,CA:TRUE",
                  "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"});
}

TestCerts make_certs() {
    TestCerts c;
    c.dir = make_temp_dir("velor-certs");
    make_ca(c.dir, "ca", "Velor Test CA");
    // other-ca signs nothing here; only its certificate text is kept, as other_ca_pem.
    make_ca(c.dir, "other-ca", "Velor Other CA");
    make_key_and_csr(c.dir, "server", "localhost");
    // The server certificate names the loopback IP and two DNS names, so clients may reach it by
    // any of them.
    sign(c.dir, "server",
         "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
         "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:alt.velor.test\n");
    make_key_and_csr(c.dir, "client", "velor-client");
    sign(c.dir, "client", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    c.ca_file = c.dir + "/ca.pem";
    c.server_cert_file = c.dir + "/server.pem";
    c.server_key_file = c.dir + "/server.key";
    c.ca_pem = read_file(c.ca_file);
    c.other_ca_pem = read_file(c.dir + "/other-ca.pem");
    c.server_cert_pem = read_file(c.server_cert_file);
    c.server_key_pem = read_file(c.server_key_file);
    c.client_cert_pem = read_file(c.dir + "/client.pem");
    c.client_key_pem = read_file(c.dir + "/client.key");
    return c;
}

// Skips output until a line contains "port", then parses that whole line as JSON; none within 30
// seconds throws.
std::uint16_t read_port_line(Process& process) {
    auto line = process.wait_for_line(
        [](const std::string& l) { return l.find("\"port\"") != std::string::npos; },
        std::chrono::seconds(30));
    if (!line)
        throw std::runtime_error("peer did not report its port");
    return nlohmann::json::parse(*line).at("port").get<std::uint16_t>();
}

} // namespace

const TestCerts& test_certs() {
    // A function-local static: the certificates are made on first use, once per program, and C++
    // makes that initialisation thread-safe.
    static const TestCerts certs = make_certs();
    return certs;
}

namespace {
// Folders made for this test program, removed when it ends.
struct TempDirs {
    std::mutex mutex;
    std::vector<std::string> dirs;
    // Runs at normal program exit, as the registry is a function-local static; the error_code
    // overload keeps one failed removal from stopping the rest.
    ~TempDirs() {
        for (auto& d : dirs) {
            std::error_code ignored;
            std::filesystem::remove_all(d, ignored);
        }
    }
};
TempDirs& temp_dirs() {
    static TempDirs dirs;
    return dirs;
}
} // namespace

std::string make_temp_dir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp writes the unique suffix into the string's own buffer, so pattern then holds the
    // made path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    auto& registry = temp_dirs();
    // The lock lets threads register folders at the same time.
    std::lock_guard lock(registry.mutex);
    registry.dirs.push_back(pattern);
    return pattern;
}

std::uint16_t pick_free_port() {
    // Binding to port 0 makes the kernel pick a free loopback port, read back with getsockname
    // before the socket is closed.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Tries a TCP connect every 20 ms with a new socket per attempt, until one succeeds or the
    // timeout passes.
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string Peer::url(const std::string& scheme, const std::string& path,
                      const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(port) + path;
}

Peer start_node_peer(nlohmann::json options) {
    auto& certs = test_certs();
    // Options the caller gave are kept; only a missing key, cert or ca is filled with the shared
    // test files.
    if (!options.contains("key"))
        options["key"] = certs.server_key_file;
    if (!options.contains("cert"))
        options["cert"] = certs.server_cert_file;
    if (!options.contains("ca"))
        options["ca"] = certs.ca_file;
    Peer peer;
    peer.process = Process::start(
        {"node", std::string(VELOR_SOURCE_DIR) + "/tests/peers/server.js", options.dump()});
    peer.port = read_port_line(peer.process);
    return peer;
}

Peer start_tinyproxy(std::optional<std::pair<std::string, std::string>> auth,
                     std::optional<std::uint16_t> only_connect_port) {
    auto dir = make_temp_dir("velor-tinyproxy");
    Peer peer;
    peer.port = pick_free_port();
    std::string config = "Port " + std::to_string(peer.port) +
                         "\nListen 127.0.0.1\nTimeout 60\nMaxClients 200\nLogLevel Critical\n"
                         "User nobody\nGroup nogroup\n";
    if (auth)
        config += "BasicAuth " + auth->first + " " + auth->second + "\n";
    if (only_connect_port)
        config += "ConnectPort " + std::to_string(*only_connect_port) + "\n";
    write_file(dir + "/tinyproxy.conf", config);
    ProcessOptions options;
    options.capture_stdout = false;
    // -d keeps tinyproxy in the foreground so the Process handle tracks it; with stdout not
    // captured, readiness is found by connecting to the port.
    peer.process =
        Process::start({"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, options);
    if (!wait_for_port(peer.port, std::chrono::seconds(20)))
        throw std::runtime_error("tinyproxy did not start");
    return peer;
}

Peer start_dante(std::optional<std::pair<std::string, std::string>> auth) {
    auto dir = make_temp_dir("velor-dante");
    Peer peer;
    peer.port = pick_free_port();
    std::string config =
        "logoutput: " + dir +
        "/danted.log\ninternal: 127.0.0.1 port = " + std::to_string(peer.port) +
        "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " + (auth ? "username" : "none") +
        "\nuser.privileged: root\nuser.unprivileged: nobody\n"
        "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.1/32 to: 0.0.0.0/0 command: connect }\n";
    write_file(dir + "/danted.conf", config);
    ProcessOptions options;
    options.capture_stdout = false;
    if (!auth) {
        peer.process = Process::start({"/usr/sbin/danted", "-f", dir + "/danted.conf"}, options);
    } else {
        // dante checks system accounts; the test account exists only in the server's own view
        // of /etc/passwd and /etc/shadow.
        auto [status, hash] = run_capture({"openssl", "passwd", "-6", auth->second});
        if (status != 0)
            throw std::runtime_error("openssl passwd failed");
        // openssl passwd -6 prints a SHA-512 crypt hash with a line end, cut off here before it
        // goes into the shadow line.
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
            hash.pop_back();
        // The copies are the host files with one entry for the test account appended; the host
        // files themselves are not written.
        write_file(dir + "/passwd", read_file("/etc/passwd") + auth->first +
                                        ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n");
        write_file(dir + "/shadow",
                   read_file("/etc/shadow") + auth->first + ":" + hash + ":19000:0:99999:7:::\n");
        // unshare --mount gives sh its own mount namespace, so the bind mounts over /etc/passwd
        // and /etc/shadow are seen only by this danted, which exec makes the process the handle
        // tracks.
        std::string script = "mount --bind " + dir + "/passwd /etc/passwd && mount --bind " + dir +
                             "/shadow /etc/shadow && exec /usr/sbin/danted -f " + dir +
                             "/danted.conf";
        peer.process = Process::start({"unshare", "--mount", "sh", "-c", script}, options);
    }
    // Either way the peer counts as started once its port accepts a connection within 20 seconds.
    if (!wait_for_port(peer.port, std::chrono::seconds(20)))
        throw std::runtime_error("danted did not start");
    return peer;
}

} // namespace velor::test
