#include "clusters/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

Status write_plain(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return from_io_error(std::error_code(errno, std::generic_category()));
    std::size_t done = 0;
    while (done < text.size()) {
        auto wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0) {
            auto error = std::error_code(errno, std::generic_category());
            ::close(fd);
            return from_io_error(error);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::close(fd) != 0)
        return from_io_error(std::error_code(errno, std::generic_category()));
    return ok_status();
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
    auto written = write_plain(path, text);
    kubeconfig::wipe(text);
    return written;
}

} // namespace velor::clusters
