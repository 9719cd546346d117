#include "support/md5_digest.h"

#include <openssl/evp.h>

#include <memory>
#include <new>

namespace quorin::common::cloud {
namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

Context startDigest(const EVP_MD* type) {
    Context context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), type, nullptr) != 1) {
        throw std::bad_alloc();
    }
    return context;
}

}  // namespace

struct Md5Digest::Contexts {
    Context md5;
    Context sha256;  // null without withSha256()
};

Md5Digest::Md5Digest(std::shared_ptr<ProgressMonitor> monitor)
    : monitor_(std::move(monitor)),
      contexts_(std::make_unique<Contexts>(Contexts{startDigest(EVP_md5()), nullptr})) {}

Md5Digest::~Md5Digest() = default;

void Md5Digest::withSha256() {
    if (!contexts_->sha256) {
        contexts_->sha256 = startDigest(EVP_sha256());
        withSha256_ = true;
    }
}

void Md5Digest::update(const void* data, std::size_t length) {
    if (!finalized_ && length > 0) {
        EVP_DigestUpdate(contexts_->md5.get(), data, length);
        if (contexts_->sha256) {
            EVP_DigestUpdate(contexts_->sha256.get(), data, length);
        }
    }
}

void Md5Digest::finalize() {
    if (finalized_) {
        return;
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(contexts_->md5.get(), digest_, &length);
    if (contexts_->sha256) {
        EVP_DigestFinal_ex(contexts_->sha256.get(), sha256_, &length);
    }
    finalized_ = true;
}

}  // namespace quorin::common::cloud
