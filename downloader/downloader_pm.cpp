#include "downloader/downloader_pm.h"

#include <utility>

#include "downloader/dialog_messages.h"
#include "support/localized_texts.h"
#include "support/text_encoding.h"

namespace quorin::common::cloud {
namespace {

// Reports closer than this to the last posted fraction are not worth a message.
constexpr double kMinStep = 0.0001;

constexpr std::string_view kMd5Tag = "md5://";
constexpr std::string_view kMd5InfoTag = "md5info://";
constexpr std::string_view kUnzipTag = "unzip://";
constexpr std::string_view kUnzipNumTag = "unzipnum://";
constexpr std::string_view kFileLengthTag = "file_length";
constexpr std::string_view kResumedTag = "resumed://";

bool contains(std::string_view text, std::string_view tag) {
    return text.find(tag) != std::string_view::npos;
}

// The wide text from `index` on, like a substring of the whole converted text.
std::wstring wideFrom(std::string_view utf8, std::size_t index) {
    std::wstring wide = utf8ToWide(std::string(utf8));
    return index < wide.size() ? wide.substr(index) : std::wstring();
}

}  // namespace

DownloaderPM::DownloaderPM(platform::WindowHandle window) : window_(std::move(window)) {}

bool DownloaderPM::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

void DownloaderPM::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
}

// Texts are converted to wide only when a message carries them: most reports post nothing, and
// the conversion cannot fail, so doing it late changes nothing but the cost.
bool DownloaderPM::progress(ProgressKind kind, std::int64_t now, std::int64_t total, std::string text) {
    if (isCancelled()) {
        return false;
    }
    switch (kind) {
        case Progress:
            onProgress(now, total);
            break;
        case Completed:
            post(WM_DL_DOWNLOAD_COMPLETE, 100);
            break;
        case Failed:
        case TransferFailed:
            // The next attempt may mend it; the workflow posts the run's error if none does.
            post(WM_DL_INFO, kAttemptFailed, utf8ToWide(std::move(text)));
            break;
        case Notice:
            onNotice(now, total, std::move(text));
            break;
        default:  // 0, UploadProgress, Aborted and unknown kinds post nothing
            break;
    }
    return true;
}

void DownloaderPM::onProgress(std::int64_t now, std::int64_t total) {
    if (total <= 0) {
        return;
    }
    const double fraction = static_cast<double>(now) / static_cast<double>(total);
    if (fraction > 0 && fraction > lastFraction_ + kMinStep) {
        lastFraction_ = fraction;
        post(WM_DL_PROGRESS, 0, fraction);
    }
}

void DownloaderPM::onNotice(std::int64_t now, std::int64_t total, std::string text) {
    if (text.starts_with(kResumedTag)) {
        // Bytes a resumed transfer found on disk. It may have started before the file the status
        // line names, so the count goes without the name.
        post(WM_DL_RESUMED_BYTES, static_cast<std::uintptr_t>(now));
    } else if (contains(text, kMd5Tag)) {
        onMd5Notice(now, total, text);
    } else if (contains(text, kMd5InfoTag)) {
        lastCheckFraction_ = 0;
    } else if (contains(text, kUnzipTag)) {
        lastFraction_ = 0;
        post(WM_DL_EXTRACTING, 0, wideFrom(text, kUnzipTag.size()));
    } else if (contains(text, kUnzipNumTag)) {
        // Sent by no layer; nothing to show.
    } else if (contains(text, kFileLengthTag)) {
        post(WM_DL_TOTAL_SIZE, static_cast<std::uintptr_t>(total), loadText(IDS_SIZE));
    } else {
        onFileName(now, total, std::move(text));
    }
}

void DownloaderPM::onMd5Notice(std::int64_t now, std::int64_t total, const std::string& text) {
    if (total == 0) {
        post(WM_DL_CHECKING_FILE, 0, wideFrom(text, kMd5Tag.size()));
        return;
    }
    const double fraction =
        total > 0 ? static_cast<double>(now) / static_cast<double>(total) : 0.0;
    if (fraction > 0 && fraction > lastCheckFraction_ + kMinStep) {
        lastCheckFraction_ = fraction;
        post(WM_DL_CHECK_PROGRESS, 0, fraction);
    }
}

void DownloaderPM::onFileName(std::int64_t now, std::int64_t total, std::string text) {
    if (text.empty()) {
        post(WM_DL_INFO, 0, std::wstring());
        return;
    }
    if (rememberName(text) && now != total) {
        post(WM_DL_RESUMED_BYTES, static_cast<std::uintptr_t>(now), utf8ToWide(std::move(text)));
        return;
    }
    post(WM_DL_INFO, kFileName, utf8ToWide(std::move(text)));
}

bool DownloaderPM::rememberName(std::string name) {
    if (seenIndex_.contains(name)) {
        return false;
    }
    seenNames_.push_back(std::move(name));
    seenIndex_.insert(seenNames_.back());
    return true;
}

void DownloaderPM::post(unsigned id, std::uintptr_t wParam, platform::Payload payload) {
    platform::postMessage(window_, id, wParam, std::move(payload));
}

void DownloaderPM::postText(unsigned id, std::string_view utf8) {
    post(id, 0, utf8ToWide(std::string(utf8)));
}

}  // namespace quorin::common::cloud
