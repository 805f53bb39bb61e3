/*
 * Stores secrets in the desktop keyring through libsecret, under the string attributes service and
 * entry. MemorySecretStore offers the same operations on a map guarded by a mutex and can be set
 * to fail every call. default_secret_store creates the libsecret store on first use under a mutex.
 * install_default_secret_store can supply another store only before that happens. SecretEntry ties
 * one store to one entry name, and make_secret_store ties it to the default store.
 */
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace velor::platform {

namespace {

// Both attributes are strings, and the nullptr name ends the list. Lookup, store and clear all
// pass this schema, so they match the same items.
const SecretSchema* velor_schema() {
    static const SecretSchema schema = {
        "org.velor.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// Takes ownership of a GError and turns it into the keyring error.
AppError take_gerror(GError* error, std::string_view step) {
    // The message is copied before g_error_free, because it lives inside the GError being freed.
    std::string text = error && error->message ? error->message : "unknown failure";
    if (error)
        g_error_free(error);
    return keyring_error(fmt::format("{}: {}", step, text));
}

class LibsecretStore final : public SecretStore {
public:
    Result<std::optional<std::string>> get(std::string_view entry) override {
        std::string name(entry);
        GError* error = nullptr;
        // Matches on both service and entry; the nullptr is the cancellable.
        SecretValue* value = secret_password_lookup_binary_sync(velor_schema(), nullptr, &error,
                                                                "service", secret_service.data(),
                                                                "entry", name.c_str(), nullptr);
        if (error) {
            // A value returned together with an error is still released.
            if (value)
                secret_value_unref(value);
            return take_gerror(error, "lookup");
        }
        if (!value)
            return std::optional<std::string>{};
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        // Built from pointer and length, so a secret containing zero bytes is kept whole.
        std::string secret(data, length);
        secret_value_unref(value); // libsecret clears the secret's memory when it frees it
        return std::optional<std::string>(std::move(secret));
    }

    Status set(std::string_view entry, std::string_view secret) override {
        std::string name(entry);
        // The label is the entry name, a dot, then secret_service. It is the text the keyring
        // shows, while lookups match on the attributes only.
        std::string label = fmt::format("{}.{}", entry, secret_service);
        SecretValue* value =
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        // Storing again with the same attributes updates the existing item in the default
        // collection.
        secret_password_store_binary_sync(velor_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          value, nullptr, &error, "service", secret_service.data(),
                                          "entry", name.c_str(), nullptr);
        secret_value_unref(value);
        if (error)
            return take_gerror(error, "store");
        return ok_status();
    }

    Status remove(std::string_view entry) override {
        std::string name(entry);
        GError* error = nullptr;
        // FALSE without an error means nothing matched: a missing entry counts as removed.
        secret_password_clear_sync(velor_schema(), nullptr, &error, "service",
                                   secret_service.data(), "entry", name.c_str(), nullptr);
        if (error)
            return take_gerror(error, "clear");
        return ok_status();
    }

    Status remove_all() override {
        GError* error = nullptr;
        // Only service is given, so every item of this service matches, whatever its entry.
        secret_password_clear_sync(velor_schema(), nullptr, &error, "service",
                                   secret_service.data(), nullptr);
        if (error)
            return take_gerror(error, "clear");
        return ok_status();
    }
};

// Guards default_store, which both default_secret_store and install_default_secret_store read and
// write.
std::mutex default_mutex;
std::shared_ptr<SecretStore> default_store;

} // namespace

AppError keyring_error(std::string detail) {
    return AppError::make(ErrorCode::keyring, keyring_message)
        .with_detail(std::move(detail))
        .with_hint(keyring_hint);
}

std::shared_ptr<SecretStore> make_libsecret_store() {
    return std::make_shared<LibsecretStore>();
}

Result<std::optional<std::string>> MemorySecretStore::get(std::string_view entry) {
    std::lock_guard lock(mutex_);
    // Once fail_with has set a detail, every operation returns a keyring error carrying it and
    // leaves the entries unchanged.
    if (failure_)
        return keyring_error(*failure_);
    auto it = entries_.find(entry);
    if (it == entries_.end())
        return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
}

Status MemorySecretStore::set(std::string_view entry, std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (failure_)
        return keyring_error(*failure_);
    // Setting an existing entry replaces its secret.
    entries_.insert_or_assign(std::string(entry), std::string(secret));
    return ok_status();
}

Status MemorySecretStore::remove(std::string_view entry) {
    std::lock_guard lock(mutex_);
    if (failure_)
        return keyring_error(*failure_);
    // A missing entry still gives success, as with the libsecret store.
    if (auto it = entries_.find(entry); it != entries_.end())
        entries_.erase(it);
    return ok_status();
}

Status MemorySecretStore::remove_all() {
    std::lock_guard lock(mutex_);
    if (failure_)
        return keyring_error(*failure_);
    entries_.clear();
    return ok_status();
}

// nullopt clears the failure, and calls succeed again.
void MemorySecretStore::fail_with(std::optional<std::string> detail) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(detail);
}

std::size_t MemorySecretStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

SecretEntry::SecretEntry(std::shared_ptr<SecretStore> store, std::string name)
    : store_(std::move(store)), name_(std::move(name)) {}

Result<std::optional<std::string>> SecretEntry::secret_get() const {
    return store_->get(name_);
}

Status SecretEntry::secret_set(std::string_view secret) const {
    return store_->set(name_, secret);
}

Status SecretEntry::secret_delete() const {
    return store_->remove(name_);
}

std::shared_ptr<SecretStore> default_secret_store() {
    std::lock_guard lock(default_mutex);
    // The first call without an installed store creates the libsecret store, and later calls share
    // it.
    if (!default_store)
        default_store = make_libsecret_store();
    return default_store;
}

bool install_default_secret_store(std::shared_ptr<SecretStore> store) {
    std::lock_guard lock(default_mutex);
    // Refused once any store exists, including one created by default_secret_store, so this must
    // run before the first default_secret_store call.
    if (default_store)
        return false;
    default_store = std::move(store);
    return true;
}

SecretEntry make_secret_store(std::string name) {
    // The store is fixed when the entry is made.
    return SecretEntry(default_secret_store(), std::move(name));
}

} // namespace velor::platform
