/*
 * Reads preferences.json into a repaired record and writes it back under the store's lock.
 * inspect_preferences_file reads without logging and turns a read or parse failure into the
 * default record plus a warning and its error; read_preferences_file logs that result.
 * save_preferences validates, reads the stored record afresh under the lock, checks that
 * protections are kept, runs the caller's apply effect, then writes atomically and runs undo if
 * the write fails. start_preferences installs the cluster reader and, when the load succeeds,
 * applies its proxy setting.
 */
#include "preferences.hpp"

#include "app_settings.hpp"
#include "common/files.hpp"
#include "logging.hpp"
#include "preferences/cluster_view.hpp"
#include "preferences/repair.hpp"
#include "preferences/validate.hpp"

namespace velor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "velor_lib::preferences";

// Far above any real file (500 icons of 48 KB are 24 MB); a larger one counts as unreadable.
constexpr std::size_t max_file_bytes = 64 * 1024 * 1024;

PreferencesFileRead unusable(std::string_view warning, std::string error) {
    PreferencesFileRead read;
    read.warning = warning;
    read.error = std::move(error);
    return read;
}

} // namespace

PreferencesFileRead inspect_preferences_file(const fs::path& path) {
    auto bytes = common::read_file_if_exists(path, max_file_bytes);
    if (!bytes.ok()) {
        const auto& error = bytes.error();
        return unusable(preferences_unreadable_warning, error.detail().value_or(error.message()));
    }
    if (!bytes->has_value())
        return {};
    PreferencesFileRead read;
    // Dropped elements collect in read.dropped; if parsing then fails, unusable builds a fresh
    // result and those reports are not returned.
    auto parsed = preferences::read_preferences_text(**bytes, &read.dropped);
    if (!parsed.ok())
        return unusable(preferences_damaged_warning, parsed.reason());
    read.record = std::move(parsed).value();
    preferences::repair_preferences(read.record);
    return read;
}

Preferences read_preferences_file(const fs::path& path) {
    auto read = inspect_preferences_file(path);
    if (read.warning)
        log::warn(log_target, *read.warning, {{"error", read.error}});
    preferences::log_dropped_entries(read.dropped);
    return std::move(read.record);
}

Result<Preferences> load_preferences(const PreferencesStore& store) {
    std::lock_guard lock(store.lock());
    return read_preferences_file(store.file());
}

Result<Preferences> save_preferences(const PreferencesStore& store, const Preferences& record,
                                     const SaveEffects& effects) {
    // Validation and serialising run before the lock; a refused record returns without taking the
    // lock or touching the file.
    VELOR_CHECK(preferences::validate_preferences(record));
    std::string text = preferences::write_preferences_file_text(record);

    std::lock_guard lock(store.lock());
    Preferences current = read_preferences_file(store.file());
    VELOR_CHECK(preferences::check_protections_kept(current, record));
    if (effects.apply)
        VELOR_CHECK(effects.apply(current, record));
    auto written = common::write_file_atomic(store.file(), text);
    // undo runs only on this path, after apply has succeeded and the write has failed.
    if (!written.ok()) {
        if (effects.undo)
            effects.undo(current, record);
        return std::move(written).error();
    }
    return record;
}

void start_preferences(const PreferencesStore& store) {
    preferences::install_cluster_preferences_reader();
    auto loaded = load_preferences(store);
    if (loaded.ok())
        apply_proxy_setting(*loaded);
}

} // namespace velor
