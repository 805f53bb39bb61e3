/*
 * Computes SHA-256 digests through an OpenSSL EVP context that each Sha256 object owns. update
 * feeds bytes in, and finish yields the digest and then re-initialises the context, so one object
 * can hash several messages in turn.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <new>

#include "common/hex.hpp"

namespace velor::common {

namespace {

// OpenSSL fails here only when it cannot allocate, which C++ reports as bad_alloc.
void check(int ok) {
    if (ok != 1)
        throw std::bad_alloc();
}

} // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_)
        throw std::bad_alloc();
    check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

void Sha256::update(std::string_view data) {
    check(EVP_DigestUpdate(ctx_, data.data(), data.size()));
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int size = 0;
    check(EVP_DigestFinal_ex(ctx_, digest.data(), &size));
    // Re-initialising right after the final step lets the next update begin a new message.
    check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr));
    return digest;
}

Sha256Digest sha256(std::string_view data) {
    Sha256 hash;
    hash.update(data);
    return hash.finish();
}

std::string sha256_hex(std::string_view data) {
    Sha256Digest digest = sha256(data);
    return hex_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

} // namespace velor::common
