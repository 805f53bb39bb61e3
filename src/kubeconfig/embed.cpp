/*
 * Turns the file references of a kubeconfig context into inline data. Each referenced file is read
 * with type and size checks, then turned into Base64 or trimmed text. The result is stored under
 * the matching data member, and the path member is removed. embed_referenced_files walks the
 * cluster references, then the user references, and stops at the first failure. After that it
 * rewrites a relative sign-in program path to one inside the source folder. Without a source
 * folder every reference fails, and buffers that held file bytes are wiped after use.
 */
#include "kubeconfig/embed.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "account/rules.hpp"
#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "error.hpp"
#include "kubeconfig/inspect.hpp"
#include "kubeconfig/model.hpp"

namespace velor::kubeconfig {

namespace {

namespace fs = std::filesystem;

std::string cannot_read(const fs::path& path, std::string_view error) {
    return fmt::format("cannot read referenced file \"{}\": {}", path.string(), error);
}

// The errno value is rendered through the generic category, so io_error_text receives the standard
// condition for that code.
std::string os_error(int code) {
    return io_error_text(std::error_code(code, std::generic_category()));
}

// The whole file when it is a regular file of at most 2 MiB (links followed).
common::Outcome<std::string> read_referenced(const fs::path& path) {
    // stat follows links, so a link to a regular file passes. The size is checked here to refuse
    // large files before opening them, and the read loop checks it again because the file can grow
    // in between.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return common::Failure{cannot_read(path, os_error(errno))};
    if (!S_ISREG(info.st_mode))
        return common::Failure{cannot_read(path, "not a regular file")};
    if (static_cast<std::uintmax_t>(info.st_size) > kubeconfig_max_bytes)
        return common::Failure{cannot_read(path, "larger than 2 MiB")};
    // O_NONBLOCK: a file swapped for a pipe after the check must not hang the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return common::Failure{cannot_read(path, os_error(errno))};
    std::string bytes;
    char buffer[16384];
    for (;;) {
        auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // A read error, or a total that would pass kubeconfig_max_bytes, ends the read. The buffer
        // and the partial bytes are wiped before the failure is returned. Growing past the limit
        // is reported as EFBIG, even for a chunk that was read successfully.
        if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > kubeconfig_max_bytes) {
            int code = got < 0 ? errno : EFBIG;
            ::close(fd);
            OPENSSL_cleanse(buffer, sizeof buffer);
            wipe(bytes);
            return common::Failure{cannot_read(path, os_error(code))};
        }
        // A read of zero bytes ends the loop; the bytes gathered so far are the whole file.
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    OPENSSL_cleanse(buffer, sizeof buffer);
    return bytes;
}

// Pairs the member that holds a path with the data member that replaces it.
struct Reference {
    std::string_view member;
    std::string_view data_member;
    bool text; // the file's text, trimmed, instead of its Base64
};

// The order of these arrays decides which failure is reported first: the cluster's CA, then the
// client certificate, the client key and the token file.
constexpr Reference cluster_references[] = {
    {"certificate-authority", "certificate-authority-data", false}};
constexpr Reference user_references[] = {{"client-certificate", "client-certificate-data", false},
                                         {"client-key", "client-key-data", false},
                                         {"tokenFile", "token", true}};

// The member's value when it names a file (a non-empty text).
std::optional<std::string> reference_of(const nlohmann::json& body, std::string_view member) {
    // An absent member, a value that is not a string, or an empty string is not a reference, and
    // the member is left in place.
    auto it = body.find(member);
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// Returns none both when there is nothing to embed and on success; it returns a text only when the
// file cannot be used. Text references are decoded lossily as UTF-8 and trimmed, so a token file
// that ends in a newline yields the token alone. Other references store the raw bytes as Base64.
std::optional<std::string> embed_one(nlohmann::json& body, const Reference& reference,
                                     const std::optional<fs::path>& source_folder) {
    auto path = reference_of(body, reference.member);
    if (!path)
        return std::nullopt;
    auto bytes = resolve_referenced_file(*path, source_folder);
    if (!bytes.ok())
        return bytes.reason();
    std::string data;
    if (reference.text) {
        auto decoded = common::decode_utf8_lossy(*bytes);
        data = account::trim_white_space(decoded);
        wipe(decoded);
    } else
        data = common::base64_encode(*bytes);
    wipe(*bytes);
    // The path member is erased before the data member is written. A data member that already
    // exists is overwritten by the file's content.
    body.erase(std::string(reference.member));
    body[std::string(reference.data_member)] = std::move(data);
    return std::nullopt;
}

// A sign-in program named by a relative path (one with a slash) lives beside the kubeconfig:
// the stored copy names it by its full path, since it is run from elsewhere. A bare name is
// looked up on PATH when it runs and stays as it is.
void anchor_exec_command(nlohmann::json& user, const std::optional<fs::path>& source_folder) {
    // Runs only with a source folder and an exec object whose command contains a slash and is
    // relative. For example, with the folder /home/a/.kube and the command bin/../login.sh, the
    // stored command becomes /home/a/.kube/login.sh.
    auto exec = user.find("exec");
    if (!source_folder || exec == user.end() || !exec->is_object())
        return;
    auto command = reference_of(*exec, "command");
    if (!command || command->find('/') == std::string::npos || fs::path(*command).is_absolute())
        return;
    (*exec)["command"] = (*source_folder / *command).lexically_normal().string();
}

} // namespace

common::Outcome<std::string> resolve_referenced_file(std::string_view reference,
                                                     const std::optional<fs::path>& source_folder) {
    // With no folder the text was pasted, so every reference is refused, with a message that
    // suggests choosing the file or embedding the data.
    if (!source_folder)
        return common::Failure{fmt::format(
            "refers to the file \"{}\"; choose the kubeconfig file instead of pasting, or embed "
            "the data",
            reference)};
    // An absolute reference is used as it is. A relative one is joined to the folder: certs/ca.crt
    // under /home/a/.kube becomes /home/a/.kube/certs/ca.crt.
    fs::path path(reference);
    if (!path.is_absolute())
        path = *source_folder / path;
    return read_referenced(path);
}

// The bodies are changed in place. On a failure, members already embedded stay replaced, and the
// exec command is not anchored.
std::optional<std::string> embed_referenced_files(nlohmann::json& cluster, nlohmann::json& user,
                                                  const std::optional<fs::path>& source_folder) {
    for (const auto& reference : cluster_references) {
        if (auto failure = embed_one(cluster, reference, source_folder))
            return failure;
    }
    for (const auto& reference : user_references) {
        if (auto failure = embed_one(user, reference, source_folder))
            return failure;
    }
    anchor_exec_command(user, source_folder);
    return std::nullopt;
}

} // namespace velor::kubeconfig
