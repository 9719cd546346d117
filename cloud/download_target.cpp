#include "cloud/download_target.h"

#include <algorithm>

#include "platform/exclusive_file.h"
#include "platform/utf8_path.h"
#include "support/background_digest.h"

namespace quorin::common::cloud {
namespace {

// Bytes reach the digest thread in blocks of this size.
constexpr std::size_t kBlockSize = 1024 * 1024;
// Blocks in flight: the one being filled, the ones waiting for the digest. The receiving thread
// waits for MD5 only when all are waiting.
constexpr std::size_t kBlockCount = 4;

}  // namespace

class DownloadTarget::Buffer : public std::streambuf {
public:
    Buffer(const std::string& path, bool append)
        : digest_(kBlockSize, kBlockCount), digesting_(!append) {
        std::error_code error;
        std::string refusal;
        const std::filesystem::path file = platform::pathFromUtf8(path);
        file_ = append ? platform::ExclusiveFile::openToAppend(file, error, refusal)
                       : platform::ExclusiveFile::createAfresh(file, error);
        if (!file_.valid()) {
            fail(!refusal.empty() ? refusal : error.message());
        }
        block_ = digest_.acquire();
    }

    bool isOpen() const { return file_.valid(); }
    void close() {
        if (!file_.valid()) {
            return;
        }
        if (const std::error_code error = file_.close()) {
            fail(error.message());
        }
    }
    std::uint64_t written() const { return written_; }
    bool intact() const { return !failed_ && !file_.valid(); }
    const std::string& failure() const { return failure_; }
    void withSha256() { digest_.withSha256(); }
    std::string hexDigest() { return digest_.finish(block_); }
    std::string hexSha256() {
        digest_.finish(block_);
        return digest_.sha256();
    }

protected:
    // Bytes go to the file as they arrive, so that whatever was received is on disk for the next
    // run to resume, however this process ends; their digest is left to the digest thread.
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (!file_.valid() || failed_) {
            fail();
            return 0;
        }
        std::size_t done = 0;
        const std::error_code error = file_.write(data, static_cast<std::size_t>(count), done);
        written_ += done;
        if (digesting_) {
            toDigest(data, done);
        }
        if (error) {
            fail(error.message());
        }
        return static_cast<std::streamsize>(done);
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

private:
    void toDigest(const char* data, std::size_t size) {
        while (size > 0) {
            std::vector<char>& bytes = block_->bytes;
            const std::size_t taken = std::min(kBlockSize - bytes.size(), size);
            bytes.insert(bytes.end(), data, data + taken);
            data += taken;
            size -= taken;
            if (bytes.size() == kBlockSize) {
                digest_.submit(block_);
                block_ = digest_.acquire();
            }
        }
    }

    // Keeps the first failure's reason: later ones follow from it.
    void fail(const std::string& reason = {}) {
        if (!failed_) {
            failure_ = !reason.empty() ? reason : "the file could not be written";
        }
        failed_ = true;
    }

    BackgroundDigest digest_;
    platform::ExclusiveFile file_;
    BackgroundDigest::Block* block_ = nullptr;
    // An appended file is read back whole for its check: digesting only its new part would be
    // work for nothing.
    const bool digesting_;
    std::uint64_t written_ = 0;
    bool failed_ = false;
    std::string failure_;
};

DownloadTarget::DownloadTarget(const std::string& path, bool append)
    : std::ostream(nullptr), buffer_(std::make_unique<Buffer>(path, append)) {
    rdbuf(buffer_.get());
    if (!buffer_->isOpen()) {
        setstate(std::ios::failbit);
    }
}

DownloadTarget::~DownloadTarget() {
    buffer_->close();
}

bool DownloadTarget::isOpen() const { return buffer_->isOpen(); }

void DownloadTarget::close() { buffer_->close(); }

std::uint64_t DownloadTarget::written() const { return buffer_->written(); }

bool DownloadTarget::intact() const { return buffer_->intact(); }

std::string DownloadTarget::failure() const { return buffer_->failure(); }

void DownloadTarget::withSha256() { buffer_->withSha256(); }

std::string DownloadTarget::hexDigest() { return buffer_->hexDigest(); }

std::string DownloadTarget::hexSha256() { return buffer_->hexSha256(); }

}  // namespace quorin::common::cloud
