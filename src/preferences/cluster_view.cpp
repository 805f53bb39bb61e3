/*
 * Converts the preferences into the view the cluster registry reads, and installs a reader that
 * loads the file afresh and converts it on each call.
 */
#include "preferences/cluster_view.hpp"

#include "preferences.hpp"

namespace velor::preferences {

clusters::PreferencesView cluster_view_of(const Preferences& record) {
    clusters::PreferencesView view;
    for (const auto& environment : record.environments) {
        // Any protection other than prod becomes test.
        auto protection = environment.protection == Protection::prod ? clusters::Protection::prod
                                                                     : clusters::Protection::test;
        view.environments.push_back({environment.name, environment.color, protection});
    }
    // Only environments and synced paths are copied; every other preference is left out of the
    // view.
    for (const auto& synced : record.kubernetes.synced)
        view.synced.push_back({synced.path, synced.folder});
    return view;
}

void install_cluster_preferences_reader() {
    clusters::set_preferences_reader(
        [](const PreferencesStore& store) -> Result<clusters::PreferencesView> {
            VELOR_TRY(auto record, load_preferences(store));
            return cluster_view_of(record);
        });
}

} // namespace velor::preferences
