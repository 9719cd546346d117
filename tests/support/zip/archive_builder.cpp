#include "tests/support/zip/archive_builder.h"

#include <zip.h>
#include <zlib.h>

#include <stdexcept>

#include "platform/utf8_path.h"
#include "tests/support/zip/archive_file.h"

namespace quorin::test {
namespace {

constexpr unsigned long kZipVersion = 20;  // 2.0, the low byte of "version made by"
constexpr unsigned long kMadeByDos = kZipVersion;

unsigned long madeBy(const EntryOptions& options) {
    return options.unixMode ? (static_cast<unsigned long>(options.host) << 8) | kZipVersion
                            : kMadeByDos;
}

zip_fileinfo fileInfo(const EntryOptions& options) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = static_cast<uInt>(options.year);
    info.tmz_date.tm_mon = static_cast<uInt>(options.month - 1);
    info.tmz_date.tm_mday = static_cast<uInt>(options.day);
    info.tmz_date.tm_hour = static_cast<uInt>(options.hour);
    info.tmz_date.tm_min = static_cast<uInt>(options.minute);
    info.tmz_date.tm_sec = static_cast<uInt>(options.second);
    if (options.unixMode) {
        info.external_fa = static_cast<uLong>(*options.unixMode) << 16;
    }
    return info;
}

void check(int status, const std::string& what) {
    if (status != ZIP_OK) {
        throw std::runtime_error(what + " failed with " + std::to_string(status));
    }
}

}  // namespace

ArchiveBuilder::ArchiveBuilder(const std::filesystem::path& path) : zip_(createZipFile(path)) {
    if (zip_ == nullptr) {
        throw std::runtime_error("cannot create " + platform::utf8Of(path));
    }
}

ArchiveBuilder::~ArchiveBuilder() {
    if (zip_ != nullptr) {
        zipClose(zip_, nullptr);
    }
}

ArchiveBuilder& ArchiveBuilder::add(const std::string& name, const std::string& data,
                                    const EntryOptions& options) {
    const zip_fileinfo info = fileInfo(options);
    check(zipOpenNewFileInZip4_64(
              zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
              options.deflate ? Z_DEFLATED : 0, options.deflate ? Z_DEFAULT_COMPRESSION : 0, 0,
              -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, madeBy(options), 0, 0),
          "opening entry " + name);
    if (!data.empty()) {
        check(zipWriteInFileInZip(zip_, data.data(), static_cast<unsigned>(data.size())),
              "writing entry " + name);
    }
    check(zipCloseFileInZip(zip_), "closing entry " + name);
    return *this;
}

ArchiveBuilder& ArchiveBuilder::addSymlink(const std::string& name, const std::string& target) {
    EntryOptions options;
    options.deflate = false;
    options.unixMode = 0120777;
    return add(name, target, options);
}

ArchiveBuilder& ArchiveBuilder::addRawDeflated(const std::string& name,
                                               const std::string& compressed,
                                               std::uint64_t claimedSize,
                                               std::uint32_t claimedCrc) {
    return addRaw(name, Z_DEFLATED, compressed, claimedSize, claimedCrc);
}

ArchiveBuilder& ArchiveBuilder::addRawStored(const std::string& name, const std::string& data,
                                             std::uint64_t claimedSize, std::uint32_t claimedCrc) {
    return addRaw(name, 0, data, claimedSize, claimedCrc);
}

ArchiveBuilder& ArchiveBuilder::addRaw(const std::string& name, int method,
                                       const std::string& bytes, std::uint64_t claimedSize,
                                       std::uint32_t claimedCrc) {
    const zip_fileinfo info = fileInfo({});
    check(zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  method, Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, DEF_MEM_LEVEL,
                                  Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByDos, 0, 0),
          "opening raw entry " + name);
    if (!bytes.empty()) {
        check(zipWriteInFileInZip(zip_, bytes.data(), static_cast<unsigned>(bytes.size())),
              "writing raw entry " + name);
    }
    check(zipCloseFileInZipRaw64(zip_, claimedSize, claimedCrc), "closing raw entry " + name);
    return *this;
}

void ArchiveBuilder::close() {
    const int status = zipClose(zip_, nullptr);
    zip_ = nullptr;
    check(status, "closing the archive");
}

namespace {

// Raw deflate (no zlib header), as zip entries hold it, ended with `flush`.
std::string rawDeflate(const std::string& data, int level, int flush, int expectedStatus) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    std::string input = data;
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, flush);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != expectedStatus || stream.avail_in != 0) {
        throw std::runtime_error("deflate failed");
    }
    return out;
}

}  // namespace

std::string deflateUnfinished(const std::string& data) {
    return rawDeflate(data, Z_DEFAULT_COMPRESSION, Z_SYNC_FLUSH, Z_OK);
}

std::string deflateWhole(const std::string& data) {
    return rawDeflate(data, Z_BEST_COMPRESSION, Z_FINISH, Z_STREAM_END);
}

std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                            reinterpret_cast<const Bytef*>(data.data()),
                                            static_cast<uInt>(data.size())));
}

std::string sampleContent(std::size_t size) {
    static const char* const words[] = {"installer ", "archive ", "entry ", "quorin ",
                                        "folder\n",   "data ",    "0123 ",  "zip "};
    std::string text;
    text.reserve(size + 16);
    std::uint32_t state = 12345;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % 8];
    }
    text.resize(size);
    return text;
}

}  // namespace quorin::test
