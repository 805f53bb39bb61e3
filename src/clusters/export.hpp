// Writing a cluster's stored kubeconfig, byte for byte, to a file the user chose.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "clusters/registry.hpp"
#include "error.hpp"
#include "kubeconfig/store.hpp"

namespace velor::clusters {

// Refuses a path that is not absolute or whose folder is the store's folder or lies inside it
// (both compared in canonical form where they resolve).
Status check_export_path(const kubeconfig::KubeconfigStore& store,
                         const std::filesystem::path& path);

// Looks the cluster up (again) and writes its stored file to `path`: a plain write that creates
// a new file owner-only, since it holds the cluster's credentials.
Status export_cluster_kubeconfig(const ClusterRegistry& registry,
                                 const kubeconfig::KubeconfigStore& store, std::string_view id,
                                 const std::filesystem::path& path);

} // namespace velor::clusters
