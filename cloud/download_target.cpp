#include "cloud/download_target.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/md5_digest.h"

namespace quorin::common::cloud {
namespace {

class NoReports : public ProgressMonitor {
public:
    bool progress(ProgressKind, std::int64_t, std::int64_t, std::string) override { return true; }
};

}  // namespace

class DownloadTarget::Buffer : public std::streambuf {
public:
    Buffer(const std::string& path, bool append) : digest_(std::make_shared<NoReports>()) {
        errno = 0;
        if (file_.open(path, std::ios::binary | std::ios::out |
                                 (append ? std::ios::app : std::ios::trunc)) == nullptr) {
            fail();
        }
    }

    bool isOpen() const { return file_.is_open(); }
    void close() {
        errno = 0;
        if (file_.is_open() && file_.close() == nullptr) {
            fail();
        }
    }
    std::uint64_t written() const { return written_; }
    bool intact() const { return !failed_ && !file_.is_open(); }
    const std::string& failure() const { return failure_; }
    std::string hexDigest() {
        digest_.finalize();
        return digest_.hexDigest();
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        errno = 0;
        const std::streamsize done = file_.is_open() ? file_.sputn(data, count) : 0;
        if (done > 0) {
            digest_.update(data, static_cast<std::size_t>(done));
            written_ += static_cast<std::uint64_t>(done);
        }
        if (done != count) {
            fail();
        }
        return done;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }
    int sync() override { return file_.pubsync(); }

private:
    // Keeps the first failure's reason: later ones follow from it.
    void fail() {
        if (!failed_) {
            failure_ = errno != 0 ? std::strerror(errno) : "the file could not be written";
        }
        failed_ = true;
    }

    std::filebuf file_;
    Md5Digest digest_;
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

std::string DownloadTarget::hexDigest() { return buffer_->hexDigest(); }

}  // namespace quorin::common::cloud
