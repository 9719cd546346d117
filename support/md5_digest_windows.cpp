#include "support/md5_digest.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "support/cng_hash_windows.h"

namespace quorin::common::cloud {

struct Md5Digest::Contexts {
    CngHash md5{CngHash::Algorithm::Md5};
    std::optional<CngHash> sha256;  // empty without withSha256()
};

Md5Digest::Md5Digest(std::shared_ptr<ProgressMonitor> monitor)
    : monitor_(std::move(monitor)), contexts_(std::make_unique<Contexts>()) {}

Md5Digest::~Md5Digest() = default;

void Md5Digest::withSha256() {
    if (!contexts_->sha256) {
        contexts_->sha256.emplace(CngHash::Algorithm::Sha256);
        withSha256_ = true;
    }
}

void Md5Digest::update(const void* data, std::size_t length) {
    if (!finalized_ && length > 0) {
        contexts_->md5.update(data, length);
        if (contexts_->sha256) {
            contexts_->sha256->update(data, length);
        }
    }
}

void Md5Digest::finalize() {
    if (finalized_) {
        return;
    }
    const std::vector<unsigned char> md5 = contexts_->md5.finish();
    std::copy(md5.begin(), md5.end(), digest_);
    if (contexts_->sha256) {
        const std::vector<unsigned char> sha256 = contexts_->sha256->finish();
        std::copy(sha256.begin(), sha256.end(), sha256_);
    }
    finalized_ = true;
}

}  // namespace quorin::common::cloud
