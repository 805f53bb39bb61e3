// What the cluster registry reads of the preferences (custom environments and synced
// kubeconfig places), handed to it as its preferences reader.
#pragma once

#include "clusters/preferences_view.hpp"
#include "preferences/record.hpp"

namespace velor::preferences {

clusters::PreferencesView cluster_view_of(const Preferences& record);

// Installs the reader that loads the preferences afresh on every call.
void install_cluster_preferences_reader();

} // namespace velor::preferences
