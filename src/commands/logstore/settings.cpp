// Command bodies: the store settings of one cluster, read and saved.
#include "commands/context.hpp"
#include "commands/register.hpp"
#include "lib.hpp"
#include "logstore/settings.hpp"

namespace velor::commands {

namespace {

// Reads the stores kept for the cluster named by "id" from the shared StoreSettings state and
// answers with them serialized as raw text. A read failure returns through VELOR_TRY before
// anything is written.
BodyResult logstore_settings(CallContext& context) {
    VELOR_TRY(auto stores, logstore::read_cluster_stores(context.state<logstore::StoreSettings>(),
                                                         context.text("id")));
    return BodyOutput::raw(logstore::write_cluster_stores(stores));
}

// Saves the "stores" record for cluster "id". The answer is the value save_cluster_stores
// returned, so the caller sees the stored form rather than its own input echoed back.
BodyResult logstore_settings_save(CallContext& context) {
    VELOR_TRY(auto saved,
              logstore::save_cluster_stores(context.state<logstore::StoreSettings>(),
                                            context.text("id"),
                                            context.record<logstore::ClusterStores>("stores")));
    return BodyOutput::raw(logstore::write_cluster_stores(saved));
}

} // namespace

void register_logstore_settings_bodies(Dispatcher& dispatcher) {
    // Registering this reader is what lets context.record decode the "stores" argument of
    // logstore_settings_save.
    dispatcher.register_record<logstore::ClusterStores>("ClusterStores",
                                                        logstore::read_cluster_stores_json);
    dispatcher.register_sync("logstore_settings", logstore_settings);
    dispatcher.register_sync("logstore_settings_save", logstore_settings_save);
}

} // namespace velor::commands
