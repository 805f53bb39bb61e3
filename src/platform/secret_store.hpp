// Named secrets under the service "Velor". The program keeps them in the system keyring
// (Secret Service over D-Bus, through libsecret); tests use an in-memory store.
//
// Every operation is a short blocking call: account work calls it from the blocking pool,
// coroutines wrap it in runtime::run_blocking.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace velor::platform {

inline constexpr std::string_view secret_service = "Velor";

inline constexpr std::string_view keyring_message = "The system keyring could not be used.";
inline constexpr std::string_view keyring_hint =
    "Start and unlock a Secret Service keyring (for example gnome-keyring-daemon) in your "
    "desktop session, then try again.";

// The one failure of a secret store: code keyring, the fixed message and hint, the store's
// own description of the failure as detail.
AppError keyring_error(std::string detail);

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The secret of `entry`, or nullopt when the store holds none.
    virtual Result<std::optional<std::string>> get(std::string_view entry) = 0;
    // Creates the entry or replaces its secret.
    virtual Status set(std::string_view entry, std::string_view secret) = 0;
    // Removes the entry; an entry that is not stored counts as removed.
    virtual Status remove(std::string_view entry) = 0;
    // Removes every entry of the service (the break-glass account reset).
    virtual Status remove_all() = 0;
};

// The system keyring. Items carry the attributes service="Velor" and entry=<name>.
std::shared_ptr<SecretStore> make_libsecret_store();

// A store in memory, for tests; it can be told to fail like an unusable keyring.
class MemorySecretStore final : public SecretStore {
public:
    Result<std::optional<std::string>> get(std::string_view entry) override;
    Status set(std::string_view entry, std::string_view secret) override;
    Status remove(std::string_view entry) override;
    Status remove_all() override;

    // While set, every operation fails with the keyring error carrying this detail.
    void fail_with(std::optional<std::string> detail);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> entries_;
    std::optional<std::string> failure_;
};

// One named entry of a store; cheap to copy. Its operations go to the store every time,
// nothing is cached.
class SecretEntry {
public:
    SecretEntry(std::shared_ptr<SecretStore> store, std::string name);

    Result<std::optional<std::string>> secret_get() const;
    Status secret_set(std::string_view secret) const;
    Status secret_delete() const;

    const std::string& name() const { return name_; }
    const std::shared_ptr<SecretStore>& store() const { return store_; }

private:
    std::shared_ptr<SecretStore> store_;
    std::string name_;
};

// The process-wide store, chosen once on first use: the system keyring unless
// install_default_secret_store ran before. Safe to call from several threads.
std::shared_ptr<SecretStore> default_secret_store();
// Makes `store` the process-wide store; false (and no change) when one was already chosen.
bool install_default_secret_store(std::shared_ptr<SecretStore> store);
// An entry of the process-wide store.
SecretEntry make_secret_store(std::string name);

} // namespace velor::platform
