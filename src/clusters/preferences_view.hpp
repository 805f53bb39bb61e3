// What the cluster registry reads of the preferences: the custom environments and the synced
// kubeconfig places. The preferences module installs the reader; until it does, the
// preferences read as their defaults (no custom environments, no synced places).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "preferences.hpp"

namespace velor::clusters {

enum class Protection { prod, test };

struct CustomEnvironment {
    std::string name;
    std::string color;
    Protection protection = Protection::test;
};

struct SyncedPath {
    std::string path; // a folder or a file, as the user entered it
    bool folder = false;
};

struct PreferencesView {
    std::vector<CustomEnvironment> environments;
    std::vector<SyncedPath> synced; // in stored order
};

// Reads the preferences afresh (under the store's lock) on every call.
using PreferencesReader = std::function<Result<PreferencesView>(const PreferencesStore&)>;

// Installs the reader (an empty function restores the defaults).
void set_preferences_reader(PreferencesReader reader);
Result<PreferencesView> load_preferences_view(const PreferencesStore& store);

// The first environment whose name equals `name` with ASCII letters compared without regard to
// case; null when none.
const CustomEnvironment* find_custom_environment(const std::vector<CustomEnvironment>& list,
                                                 std::string_view name);

} // namespace velor::clusters
