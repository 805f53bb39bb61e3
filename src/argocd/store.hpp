// The Argo CD state: the instances file (argocd.json), the maker of credential entries for the
// instances' tokens, and the tables of clients and live application lists, which start empty.
// Nothing is read at start.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform/secret_store.hpp"

namespace velor::argocd {

using SecretMaker = std::function<platform::SecretEntry(std::string name)>;

class ArgoCd {
public:
    ArgoCd(std::filesystem::path file, SecretMaker make_secret)
        : file_(std::move(file)), make_secret_(std::move(make_secret)) {}
    ArgoCd(const ArgoCd&) = delete;
    ArgoCd& operator=(const ArgoCd&) = delete;

    // argocd.json in the roaming Velor folder
    const std::filesystem::path& file() const { return file_; }
    // The credential entry of that name.
    platform::SecretEntry secret(std::string name) const { return make_secret_(std::move(name)); }
    // Held while argocd.json is read and rewritten.
    std::mutex& lock() const { return lock_; }

private:
    std::filesystem::path file_;
    SecretMaker make_secret_;
    mutable std::mutex lock_;
};

} // namespace velor::argocd
