// The Helm releases a cluster's news report reads: the newest readable revision of every
// release, in all namespaces, from Helm's own storage.
#pragma once

#include "news/store.hpp"

namespace velor::news {

HelmReleaseLister helm_storage_releases();

} // namespace velor::news
