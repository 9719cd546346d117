#include "app/bootstrap_dlg.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <future>
#include <limits>
#include <utility>

#include "cloud/built_in_values.h"
#include "downloader/dialog_messages.h"
#include "platform/program_folder.h"
#include "platform/utf8_path.h"
#include "support/localized_texts.h"
#include "support/logging.h"
#include "support/text_encoding.h"
#include "support/time_text.h"

namespace quorin::common::cloud {
namespace {

namespace pt = boost::posix_time;

// Below this many bytes of the current run the rate is too unsteady to estimate from.
constexpr int kEstimateThreshold = 2 * 1024 * 1024;
// Long enough to read "Download complete." before the window goes.
constexpr std::chrono::milliseconds kCloseDelay{1000};
// Why an unstamped copy does nothing: a maker's program always has a reference id.
constexpr const wchar_t* kNotSetUpText =
    L"This copy of the program has not been set up for a product: it names no file set to "
    L"download (no reference id).";
// The number below WM_DL_NO_CONNECTION that no sender uses; accepted like the rest of the range.
constexpr unsigned kUnusedDownloadMessage = platform::kWmApp + 13;

// Truncates toward zero like a cast, but saturates instead of overflowing; NaN gives 0.
int truncateToInt(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    constexpr auto lowest = static_cast<double>(std::numeric_limits<int>::min());
    constexpr auto highest = static_cast<double>(std::numeric_limits<int>::max());
    return static_cast<int>(std::clamp(value, lowest, highest));
}

int percentOf(double fraction) { return truncateToInt(fraction * 100); }

double fractionOf(const platform::Message& message) {
    return message.hasFraction() ? message.fraction() : 0.0;
}

std::wstring textOf(const platform::Message& message) {
    return message.hasText() ? message.text() : std::wstring();
}

// Byte counts travel in wParam, which is 64 bits wide on every platform this program runs on.
std::int64_t countOf(const platform::Message& message) {
    return static_cast<std::int64_t>(message.wParam);
}

// Like truncateToInt, for byte counts.
std::int64_t truncateToCount(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    constexpr auto lowest = static_cast<double>(std::numeric_limits<std::int64_t>::min());
    constexpr auto highest = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::clamp(value, lowest, highest));
}

std::vector<std::wstring> linesOf(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(L'\n', start), text.size());
        if (end > start) {
            lines.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

// The last component of a path: the file being checked, without the folders that would not fit.
// Either slash ends a folder: the Windows program names its files with backslashes.
std::wstring fileNameOf(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

void writeIfChanged(std::optional<std::wstring>& shown, const std::wstring& text, DialogView& view,
                    void (DialogView::*set)(const std::wstring&)) {
    if (shown == text) {
        return;
    }
    shown = text;
    (view.*set)(text);
}

}  // namespace

BootstrapDlg::BootstrapDlg(DialogView& view, DialogClock& clock, RunFactory makeRun)
    : view_(view), clock_(clock), makeRun_(std::move(makeRun)), lastEstimate_(clock.now()) {}

bool BootstrapDlg::running() const { return running_; }
bool BootstrapDlg::paused() const { return paused_; }
bool BootstrapDlg::failed() const { return failed_; }
bool BootstrapDlg::restartPending() const { return restartPending_; }
bool BootstrapDlg::finished() const { return finished_; }
const std::shared_ptr<DownloadRun>& BootstrapDlg::downloader() const { return downloader_; }

void BootstrapDlg::OnInitDialog() {
    // On Linux a path's narrow form is its bytes as stored, which are UTF-8 under the
    // application's UTF-8 locale.
    initLogging(platform::utf8Of(platform::programFolder()));
    LOG_AT(INFO) << "Initializing Dialog";

    shownBarPosition_ = std::clamp(percentOf(fraction_), 0, 100);
    view_.setBarPosition(*shownBarPosition_);
    view_.setActionText(loadText(IDS_START));
    clearSideTexts();
    statusText_ = loadText(IDS_ELLIPSIS);
    view_.setExitText(loadText(IDS_EXIT));
    view_.setTitle(loadText(IDS_TITLE));
    refresh();
    OnActionButton();
}

void BootstrapDlg::OnActionButton() {
    // A hidden button cannot be pressed, whatever the front end lets through.
    if (failed_ || !actionShown_) {
        return;
    }
    if (running_) {
        if (!restartPending_) {
            pause();
            return;
        }
        // The connection check failed and its run has ended: this press starts a new one.
        restartPending_ = false;
        running_ = false;
    }
    startRun();
}

void BootstrapDlg::OnExit() {
    if (exitWaitsForRun()) {
        // Unpacking or the final clean-up stopped halfway would leave a half-made installer
        // folder or a half-deleted download folder: the run stops after its current step.
        if (!exiting_) {
            exiting_ = true;
            LOG_AT(INFO) << "Exit: the run finishes its current step first";
            downloader_->cancel();
            statusText_ = loadText(IDS_FINISHING_STEP);
            rightText_.clear();
            hideActionButton();
            refresh();
        }
        return;
    }
    view_.endDialog(0, std::chrono::milliseconds(0));
}

bool BootstrapDlg::exitWaitsForRun() const {
    return delivering_ && downloader_ && !downloader_->ended();
}

int BootstrapDlg::onRunEnded() {
    if (exiting_) {
        view_.endDialog(0, std::chrono::milliseconds(0));
    }
    return 1;
}

void BootstrapDlg::pause() {
    view_.setActionText(loadText(IDS_RESUME));
    // The size line stays: what is on disk is what the next run resumes from.
    rightText_.clear();
    statusText_ = loadText(IDS_DOWNLOAD_PAUSED);
    setBarState(BarState::Paused);
    refresh();
    running_ = false;
    paused_ = true;
    if (downloader_) {
        downloader_->cancel();
    }
}

// A paused run is not continued: a new run goes through every phase again and skips what the
// download folder already holds. The previous run is dropped without being stopped; it was
// cancelled by Pause or has ended on its own.
void BootstrapDlg::startRun() {
    if (GetRefId().empty()) {
        showNoReferenceId();
        return;
    }
    // A no-connection notice that arrived while paused must not turn the next Pause into a
    // restart: every run starts with no restart pending.
    restartPending_ = false;
    downloader_ = makeRun_();
    downloader_->start();
    view_.setActionText(loadText(IDS_PAUSE));
    clearSideTexts();
    statusText_ = loadText(paused_ ? IDS_RESUMING_DOWNLOAD : IDS_INITIALIZING);
    setBarState(BarState::Normal);
    refresh();
    running_ = true;
    paused_ = false;
}

// Without a reference id there is nothing to download; only Exit remains.
void BootstrapDlg::showNoReferenceId() {
    clearSideTexts();
    statusText_ = loadText(IDS_UNKNOWN_ERROR);
    setBarState(BarState::Error);
    view_.setExitText(loadText(IDS_EXIT));
    hideActionButton();
    refresh();
    view_.showErrorText(kNotSetUpText);
}

int BootstrapDlg::handleMessage(const Message& message) {
    switch (message.id) {
        case WM_DL_PROGRESS:
            return onProgress(message);
        case WM_DL_FINISHED:
            return onFinished();
        case WM_DL_ERROR:
            return onError(message);
        case WM_DL_DOWNLOADING:
            return onDownloading();
        case WM_DL_STATUS:
            return onStatus(message);
        case WM_DL_TOTAL_SIZE:
            return onTotalSize(message);
        case WM_DL_CHECKING_FILE:
            return onCheckingFile(message);
        case WM_DL_RESUMED_BYTES:
            return onResumedBytes(message);
        case WM_DL_DOWNLOAD_COMPLETE:
            return onDownloadComplete();
        case WM_DL_CHECK_PROGRESS:
            return onCheckProgress(message);
        case WM_DL_EXTRACTING:
            return onExtracting();
        case WM_DL_INFO:
            return onInfo(message);
        case kUnusedDownloadMessage:
            return 1;
        case WM_DL_NO_CONNECTION:
            return onNoConnection(message);
        case platform::kQuestionMessage:
            return onQuestion(message);
        case WM_DL_RUN_ENDED:
            return onRunEnded();
        default:
            return 0;
    }
}

int BootstrapDlg::onProgress(const Message& message) {
    if (pausedOrFailed()) {
        return 0;
    }
    const pt::ptime now = clock_.now();
    const double fraction = fractionOf(message);
    if (fraction > 0 && !timing_) {
        timing_ = true;
        timingStart_ = now;
        view_.showProgressControls(true);
    }
    fraction_ = fraction;
    doneBytes_ = truncateToCount(static_cast<double>(totalBytes_) * fraction_);
    if (checking_) {
        // The check is over: bytes of the next file arrive.
        checking_ = false;
        statusText_ = downloadingStatus();
        rightText_.clear();
    }
    if (timing_) {
        updateRemainingTime(now);
        if (barState_ != BarState::Normal) {
            setBarState(BarState::Normal);
        }
    } else {
        // Reports of nothing done yet: the transfer has not really begun.
        setBarState(BarState::Paused);
    }
    updateSizeLine();
    logPercent();
    refresh();
    return 1;
}

// The rate counts only this run's bytes over the timed stretches, so bytes that were already
// present (a resumed download) do not make it look faster than it is.
void BootstrapDlg::updateRemainingTime(const pt::ptime& now) {
    const pt::time_duration elapsed = timedBefore_ + (now - timingStart_);
    const std::int64_t runBytes =
        truncateToCount(static_cast<double>(totalBytes_) * fraction_ - static_cast<double>(resumedBytes_));
    if (runBytes <= kEstimateThreshold) {
        return;
    }
    const auto wholeSeconds = elapsed.total_seconds();
    const double rate = wholeSeconds == 0
                            ? std::numeric_limits<double>::infinity()
                            : static_cast<double>(runBytes) / static_cast<double>(wholeSeconds);
    const std::int64_t remainingBytes = totalBytes_ - resumedBytes_ - runBytes;
    const auto estimate =
        pt::seconds(static_cast<long long>(static_cast<double>(remainingBytes) / rate));
    if (now - lastEstimate_ > estimateInterval_) {
        expectedFinish_ = now + estimate;
        lastEstimate_ = now;
    }
    if (expectedFinish_ == timingStart_) {
        return;
    }
    pt::time_duration left = expectedFinish_ - now;
    if (left.is_not_a_date_time()) {
        return;  // no estimate yet
    }
    if (left.is_negative()) {
        left = pt::time_duration(0, 0, 0);
    }
    rightText_ = loadText(IDS_TIME_LEFT) + L' ' + utf8ToWide(durationText(left));
}

void BootstrapDlg::updateSizeLine() {
    if (doneBytes_ < 0 || totalBytes_ <= 0) {
        return;
    }
    leftText_ = loadText(IDS_SIZE) + L' ' + FormatSize(static_cast<std::uint64_t>(doneBytes_)) +
                L' ' + loadText(IDS_OF) + L' ' + FormatSize(static_cast<std::uint64_t>(totalBytes_));
}

void BootstrapDlg::logPercent() {
    const int percent = percentOf(fraction_);
    if (percent == lastPercent_) {
        return;
    }
    lastPercent_ = percent;
    LOG_AT(DEBUG) << (extracting_ ? "Uncompressing progress: " : "Download progress: ") << percent;
}

int BootstrapDlg::onFinished() {
    finished_ = true;
    delivering_ = false;
    if (exiting_) {
        view_.endDialog(0, std::chrono::milliseconds(0));
        return 1;
    }
    hideActionButton();
    statusText_ = loadText(IDS_DOWNLOAD_COMPLETE);
    clearSideTexts();
    view_.showProgressControls(false);
    refresh();
    // After an error the window stays, so that the user can read what failed.
    if (closeWhenFinished_) {
        view_.endDialog(0, kCloseDelay);
    }
    return 1;
}

// Not ignored after an earlier error: a later one is shown (and logged) the same way.
int BootstrapDlg::onError(const Message& message) {
    if (paused_) {
        return 0;
    }
    LOG_AT(ERROR) << "Download failed: " << wideToUtf8(textOf(message));
    failed_ = true;
    delivering_ = false;
    closeWhenFinished_ = false;
    // The heading says that the run failed, not the phase it had reached.
    if (!textOf(message).empty()) {
        statusText_ = textOf(message);
    }
    leftText_ = loadText(IDS_ERROR);
    rightText_.clear();
    view_.setActionText(loadText(IDS_CLOSE));
    hideActionButton();
    setBarState(BarState::Error);
    refresh();
    view_.showErrorText(textOf(message));
    return 1;
}

// Information is the worker's, for its log, with two exceptions: a failed attempt, which the
// run may still mend, and right after an error the reason (which file, which error). Both are
// shown as reasons: a run must never stop without the user learning why.
int BootstrapDlg::onInfo(const Message& message) {
    const std::wstring text = textOf(message);
    if (paused_ || text.empty()) {
        return 1;
    }
    if (message.wParam == kFileName) {
        turnToFile(text);
        return 1;
    }
    if (message.wParam == kAttemptFailed) {
        LOG_AT(WARNING) << "An attempt failed: " << wideToUtf8(text);
        view_.showErrorText(text);
        return 1;
    }
    if (!failed_) {
        return 1;
    }
    LOG_AT(ERROR) << "Download failed because: " << wideToUtf8(text);
    view_.showErrorText(text);
    return 1;
}

int BootstrapDlg::onDownloading() {
    if (pausedOrFailed()) {
        return 0;
    }
    clearSideTexts();
    downloading_ = true;
    checking_ = false;
    statusText_ = downloadingStatus();
    paused_ = false;
    view_.setActionText(loadText(IDS_PAUSE));
    setBarState(BarState::Normal);
    refresh();
    return 1;
}

int BootstrapDlg::onStatus(const Message& message) {
    if (pausedOrFailed()) {
        return 0;
    }
    statusText_ = textOf(message);
    refresh();
    return 1;
}

// The text ("Size:") is the worker's; the size line loads its own.
int BootstrapDlg::onTotalSize(const Message& message) {
    totalBytes_ = countOf(message);
    return 1;
}

int BootstrapDlg::onCheckingFile(const Message& message) {
    if (pausedOrFailed()) {
        return 0;
    }
    stopTiming();
    checking_ = true;
    leftText_.clear();
    rightText_ = fileNameOf(textOf(message));
    statusText_ = loadText(IDS_CHECKING_DOWNLOAD);
    refresh();
    return 1;
}

// The status line while files arrive: the phase and the file the run has turned to last.
std::wstring BootstrapDlg::downloadingStatus() const {
    const std::wstring phase = loadText(IDS_DOWNLOADING);
    return currentFile_.empty() ? phase : phase + L" " + currentFile_;
}

void BootstrapDlg::turnToFile(const std::wstring& path) {
    currentFile_ = fileNameOf(path);
    if (downloading_ && !checking_ && !pausedOrFailed()) {
        statusText_ = downloadingStatus();
        refresh();
    }
}

// Counted even while paused: the bytes are in the download folder whatever the dialog shows,
// and the next run's rate must leave them out.
int BootstrapDlg::onResumedBytes(const Message& message) {
    resumedBytes_ += countOf(message);
    if (message.hasText()) {
        turnToFile(message.text());
    }
    return 1;
}

int BootstrapDlg::onDownloadComplete() {
    if (pausedOrFailed()) {
        return 0;
    }
    downloading_ = false;
    delivering_ = true;
    hideActionButton();
    statusText_ = loadText(IDS_DOWNLOAD_COMPLETE);
    clearSideTexts();
    fraction_ = 1;
    view_.showProgressControls(false);
    refresh();
    LOG_AT(INFO) << "Download of source has completed successfully.";
    return 1;
}

// Checking is not logged by percent, but its percent is remembered, so that the next download
// report that lands on the same percent is not logged either.
int BootstrapDlg::onCheckProgress(const Message& message) {
    if (pausedOrFailed()) {
        return 0;
    }
    fraction_ = fractionOf(message);
    lastPercent_ = percentOf(fraction_);
    refresh();
    return 1;
}

int BootstrapDlg::onExtracting() {
    if (pausedOrFailed()) {
        return 0;
    }
    extracting_ = true;
    stopTiming();
    statusText_ = loadText(IDS_EXTRACTING);
    view_.showProgressControls(true);
    refresh();
    return 1;
}

// Each OK of the proxy dialog starts a new run, so the connection check repeats as often as the
// user confirms; after Cancel the Resume button does the same.
int BootstrapDlg::onNoConnection(const Message& message) {
    restartPending_ = true;
    statusText_ = loadText(IDS_NO_CONNECTION);
    view_.setActionText(loadText(IDS_RESUME));
    refresh();
    std::vector<std::wstring> reasons = linesOf(textOf(message));
    if (proxyAccepted_ && !reasons.empty()) {
        // The dialog comes back after OK: it must not look as if nothing had been tried.
        reasons.front() = L"With the proxy settings entered, the connection failed again: " + reasons.front();
    }
    proxyAccepted_ = view_.runProxyDialog(reasons);
    if (proxyAccepted_) {
        OnActionButton();
    }
    return 1;
}

// Never ignored: the worker waits for the answer.
int BootstrapDlg::onQuestion(const Message& message) {
    if (!message.hasQuestion()) {
        return 0;
    }
    platform::Question& question = message.question();
    // After Exit nothing more is started.
    const bool yes = !exiting_ && view_.askYesNo(question.text, question.caption);
    try {
        question.answer.set_value(yes);
    } catch (const std::future_error&) {
        // Answered already (the same question handed over twice): the first answer stands.
    }
    return 1;
}

void BootstrapDlg::stopTiming() {
    if (!timing_) {
        return;
    }
    timedBefore_ += clock_.now() - timingStart_;
    timing_ = false;
}

void BootstrapDlg::hideActionButton() {
    actionShown_ = false;
    view_.showActionButton(false);
}

void BootstrapDlg::setBarState(BarState state) {
    barState_ = state;
    view_.setBarState(state);
}

void BootstrapDlg::clearSideTexts() {
    leftText_.clear();
    rightText_.clear();
}

// The bar is clamped to its range, as a progress control clamps what it is given.
void BootstrapDlg::refresh() {
    writeIfChanged(shownRight_, rightText_, view_, &DialogView::setRightText);
    writeIfChanged(shownLeft_, leftText_, view_, &DialogView::setLeftText);
    writeIfChanged(shownStatus_, statusText_, view_, &DialogView::setStatusText);
    const int position = std::clamp(percentOf(fraction_), 0, 100);
    if (shownBarPosition_ != position) {
        shownBarPosition_ = position;
        view_.setBarPosition(position);
    }
}

}  // namespace quorin::common::cloud
