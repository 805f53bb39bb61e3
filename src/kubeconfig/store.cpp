/*
 * Checks stored kubeconfig file names against one fixed pattern, turns them into paths directly
 * inside the store folder, and reads, atomically writes and deletes those files. Every read, write
 * and delete first passes check_kubeconfig_file_name, so no caller-supplied name reaches the file
 * system unchecked. The compiled pattern is built once and shared by all callers.
 * load_cluster_context chains the signed-in gate, the registry lookup, the stored read and a fresh
 * inspection, then picks the record's context. render_cluster_kubeconfig turns that context back
 * into text.
 */
#include "kubeconfig/store.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <system_error>

#include "account/session.hpp"
#include "clusters/registry.hpp"
#include "common/utf8.hpp"

namespace velor::kubeconfig {

namespace {

namespace fs = std::filesystem;

// The pattern is anchored at both ends. With PCRE2_DOLLAR_ENDONLY, "$" matches only at the true
// end, so a name ending in a newline is rejected.
constexpr std::string_view file_name_pattern =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}-[A-Za-z0-9._-]{1,80}\\.ya?ml$";

// Lets unique_ptr release the compiled pattern with PCRE2's own free function.
struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// Compiled on first use and shared by every later call.
const pcre2_code* file_name_code() {
    // A function-local static is initialised once, even under concurrent first calls. If compiling
    // fails it holds null, and every later is_stored_file_name call returns false.
    static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return std::unique_ptr<pcre2_code, CodeDeleter>(pcre2_compile(
            reinterpret_cast<PCRE2_SPTR>(file_name_pattern.data()), file_name_pattern.size(),
            PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr));
    }();
    return code.get();
}

// "<uuid>-name.tmp" for "<uuid>-name.yaml".
fs::path temp_path_of(const fs::path& target) {
    // The name already passed the pattern, so the temp file sits beside the target in the same
    // folder.
    fs::path temp = target;
    temp.replace_extension(".tmp");
    return temp;
}

} // namespace

bool is_stored_file_name(std::string_view name) {
    const pcre2_code* code = file_name_code();
    if (!code)
        return false;
    // The match data is sized from the pattern and freed on every return path.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    if (!match)
        return false;
    // The length is passed explicitly, so the string_view need not be null-terminated. Any
    // negative code, whether no match or a match error, means the name is not stored.
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0,
                         match.get(), nullptr);
    return rc >= 0;
}

Result<fs::path> check_kubeconfig_file_name(const KubeconfigStore& store, std::string_view name) {
    if (!is_stored_file_name(name))
        return AppError::make(ErrorCode::invalid_input, "Invalid kubeconfig file name.")
            .with_detail(std::string(name));
    // The checked name contains no separator, so the joined path is always a direct child of the
    // folder.
    return store.folder() / std::string(name);
}

Result<std::string> read_stored_kubeconfig(const KubeconfigStore& store, std::string_view name) {
    VELOR_TRY(auto path, check_kubeconfig_file_name(store, name));
    // A missing file comes back as an empty optional rather than an error, so it can get its own
    // not_found message below.
    VELOR_TRY(auto text, common::read_file_if_exists(path, 2 * kubeconfig_max_bytes));
    if (!text)
        return AppError::make(ErrorCode::not_found,
                              "The kubeconfig file of this cluster is missing.")
            .with_detail(path.string())
            .with_hint("Re-import the kubeconfig for this cluster.");
    // Text that is not valid UTF-8 is wiped before the error returns, like every kubeconfig text
    // this file discards.
    if (!common::is_valid_utf8(*text)) {
        wipe(*text);
        return from_io_error(path.string() + ": stream did not contain valid UTF-8");
    }
    return std::move(*text);
}

Status write_stored_kubeconfig(const KubeconfigStore& store, std::string_view name,
                               std::string_view text) {
    VELOR_TRY(auto path, check_kubeconfig_file_name(store, name));
    // Owner-only access, the ".tmp" sibling and the store's injected calls are all passed on to
    // the shared atomic writer.
    common::AtomicWriteOptions options;
    options.access = common::FileAccess::owner_only;
    options.temp_path = temp_path_of(path);
    options.calls = store.file_calls();
    return common::write_file_atomic(path, text, options);
}

Status delete_stored_kubeconfig(const KubeconfigStore& store, std::string_view name) {
    VELOR_TRY(auto path, check_kubeconfig_file_name(store, name));
    std::error_code ec;
    // The error_code overload does not throw. A missing file is treated as already deleted, and
    // only other failures become an I/O error.
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return from_io_error(path.string() + ": " + io_error_text(ec));
    return ok_status();
}

Result<UsableContext> load_cluster_context(const clusters::ClusterRegistry& registry,
                                           const KubeconfigStore& store, std::string_view id) {
    // The sign-in check runs before any registry or file access.
    VELOR_CHECK(account::require_signed_in());
    VELOR_TRY(auto record, clusters::get_cluster(registry, id));
    VELOR_TRY(auto text, read_stored_kubeconfig(store, record.kubeconfig_file));
    // The raw text is wiped right after inspection, whether or not inspection succeeded.
    auto inspection = inspect_kubeconfig(text, store.folder());
    wipe(text);
    if (!inspection.ok())
        return std::move(inspection).error();
    // The first usable context whose name equals the recorded context is moved out and returned.
    for (auto& usable : inspection->usable) {
        if (usable.summary.name == record.context)
            return std::move(usable);
    }
    return AppError::make(ErrorCode::kubeconfig_invalid,
                          "The stored kubeconfig no longer contains this cluster's context.")
        .with_detail(record.context)
        .with_hint("Re-import the kubeconfig for this cluster.");
}

Result<std::string> render_cluster_kubeconfig(const clusters::ClusterRegistry& registry,
                                              const KubeconfigStore& store, std::string_view id) {
    VELOR_TRY(auto context, load_cluster_context(registry, store, id));
    // Goes through the same gate, name check and inspection as load_cluster_context before any
    // text is produced.
    return write_kubeconfig_yaml(context.kubeconfig);
}

} // namespace velor::kubeconfig
