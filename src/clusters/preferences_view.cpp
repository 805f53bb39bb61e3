/*
 * Holds one process-wide preferences reader behind a mutex. load_preferences_view copies the
 * shared pointer under the lock and calls the reader outside it, so a concurrent
 * set_preferences_reader does not change a read already under way, and a slow read does not block
 * installs. With no reader installed the view is the default one.
 */
#include "clusters/preferences_view.hpp"

#include <memory>
#include <mutex>

#include "preferences/rules.hpp"

namespace velor::clusters {

namespace {

std::mutex reader_mutex;
std::shared_ptr<const PreferencesReader> installed_reader;

} // namespace

void set_preferences_reader(PreferencesReader reader) {
    std::lock_guard lock(reader_mutex);
    // An empty function is stored as null, which load_preferences_view answers with a default
    // PreferencesView.
    installed_reader =
        reader ? std::make_shared<const PreferencesReader>(std::move(reader)) : nullptr;
}

Result<PreferencesView> load_preferences_view(const PreferencesStore& store) {
    std::shared_ptr<const PreferencesReader> reader;
    {
        std::lock_guard lock(reader_mutex);
        reader = installed_reader;
    }
    if (!reader)
        return PreferencesView{};
    return (*reader)(store);
}

// Only ASCII letters fold, so "Prod" matches "prod" while other scalars must be equal; the size
// check skips unequal lengths cheaply, and the first match in list order wins.
const CustomEnvironment* find_custom_environment(const std::vector<CustomEnvironment>& list,
                                                 std::string_view name) {
    for (const auto& environment : list) {
        if (environment.name.size() == name.size() &&
            preferences::ascii_lower(environment.name) == preferences::ascii_lower(name))
            return &environment;
    }
    return nullptr;
}

} // namespace velor::clusters
