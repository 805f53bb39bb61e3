#include "clusters/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files.hpp"

namespace velor::clusters {

namespace {

namespace fs = std::filesystem;

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    auto resolved = fs::canonical(path, ec);
    return ec ? path : resolved;
}

// True when `folder` is `base` or lies below it, component by component.
bool inside(const fs::path& folder, const fs::path& base) {
    auto f = folder.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++f) {
        if (b->empty())
            continue; // a trailing separator
        if (f == folder.end() || *f != *b)
            return false;
    }
    return true;
}

} // namespace

Status check_export_path(const kubeconfig::KubeconfigStore& store, const fs::path& path) {
    bool refused = !path.is_absolute();
    if (!refused && path.has_parent_path()) {
        auto folder = canonical_or_same(path.parent_path());
        refused = inside(folder, canonical_or_same(store.folder()));
    }
    if (refused)
        return AppError::make(ErrorCode::invalid_input,
                              "Choose another location for the exported file.")
            .with_detail(path.string());
    return ok_status();
}

Status export_cluster_kubeconfig(const ClusterRegistry& registry,
                                 const kubeconfig::KubeconfigStore& store, std::string_view id,
                                 const fs::path& path) {
    VELOR_TRY(auto record, get_cluster(registry, id));
    VELOR_TRY(auto text, kubeconfig::read_stored_kubeconfig(store, record.kubeconfig_file));
    // Credentials: 0600 also over an existing file (the rename replaces it and its mode), and
    // through a temporary file of a fresh name, never one of the user's files beside it.
    common::AtomicWriteOptions options;
    options.access = common::FileAccess::owner_only;
    options.unique_temp = true;
    auto written = common::write_file_atomic(path, text, options);
    kubeconfig::wipe(text);
    return written;
}

} // namespace velor::clusters
