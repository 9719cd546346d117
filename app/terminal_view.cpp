#include "app/terminal_view.h"

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <iterator>
#include <utility>

#include "app/proxy_settings_form.h"
#include "app/terminal_keys.h"
#include "platform/console.h"
#include "support/text_encoding.h"

namespace quorin::common::cloud {
namespace {

constexpr std::size_t kBarCells = 20;
constexpr unsigned short kDefaultColumns = 80;
// How often a question waiting for its answer asks whether to give up.
constexpr std::chrono::milliseconds kAbandonCheck{100};

bool isControl(wchar_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Control characters become blanks; a line feed survives only where the caller allows it.
std::wstring printable(std::wstring_view text, bool keepLineFeeds) {
    std::wstring result(text);
    for (wchar_t& c : result) {
        if (isControl(c) && !(keepLineFeeds && c == L'\n')) {
            c = L' ';
        }
    }
    return result;
}

// Columns a character takes: two for the wide East Asian ranges, one otherwise. Close enough to
// keep the localized texts from wrapping.
std::size_t columnsOf(wchar_t c) {
    const auto u = static_cast<unsigned long>(c);
    const bool wide = (u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0xA4CF) ||
                      (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xF900 && u <= 0xFAFF) ||
                      (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFF00 && u <= 0xFF60) ||
                      (u >= 0xFFE0 && u <= 0xFFE6) || (u >= 0x20000 && u <= 0x3FFFD);
    return wide ? 2 : 1;
}

// Cut so that the line leaves the last column free: a line that fills it leaves the cursor in
// the terminal's "about to wrap" state, which some terminals resolve differently.
std::wstring fitted(std::wstring line, std::size_t columns) {
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    std::size_t used = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        used += columnsOf(line[i]);
        if (used > room) {
            line.resize(i);
            break;
        }
    }
    return line;
}

// What is left of a text without its digits: "Size: 1.50 MB of 3.00 MB" and "00:01:02" keep
// their shape while a download runs, a new phase or file name does not.
std::wstring shapeOf(const std::wstring& text) {
    std::wstring shape;
    std::copy_if(text.begin(), text.end(), std::back_inserter(shape),
                 [](wchar_t c) { return !std::iswdigit(static_cast<wint_t>(c)); });
    return shape;
}

wchar_t fillFor(BarState state) {
    switch (state) {
        case BarState::Paused:
            return L'=';
        case BarState::Error:
            return L'!';
        case BarState::Normal:
            break;
    }
    return L'#';
}

std::wstring trimmed(const std::wstring& text) {
    const auto blank = [](wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), blank);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
    return first < last ? std::wstring(first, last) : std::wstring();
}

std::wstring lowerAscii(std::wstring text) {
    for (wchar_t& c : text) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return text;
}

bool isYes(const std::wstring& answer) {
    const std::wstring word = lowerAscii(trimmed(answer));
    return word == L"y" || word == L"yes";
}

bool isNo(const std::wstring& answer) {
    const std::wstring word = lowerAscii(trimmed(answer));
    return word == L"n" || word == L"no";
}

const wchar_t* yesNoWord(bool yes) {
    return yes ? L"yes" : L"no";
}

// Keeps a changed value and tells whether it changed, so that repeated calls draw nothing.
template <typename T, typename U>
bool update(T& stored, U&& value) {
    if (stored == value) {
        return false;
    }
    stored = std::forward<U>(value);
    return true;
}

}  // namespace

TerminalView::Aside::Aside(TerminalView& view) : view_(view) {
    if (view_.asideDepth_++ == 0) {
        view_.writeBytes(view_.eraseBlockBytes());
    }
}

TerminalView::Aside::~Aside() {
    if (--view_.asideDepth_ == 0) {
        view_.writeBytes(view_.drawBlockBytes());
    }
}

TerminalView::TerminalView(int inputFd, int outputFd, TerminalViewOptions options)
    : inputFd_(inputFd), outputFd_(outputFd), options_(options) {}

TerminalView::~TerminalView() {
    finish();
}

void TerminalView::finish() {
    settle();
    if (drawnLines_ > 0) {
        writeBytes("\r\n");
        drawnLines_ = 0;
    }
}

void TerminalView::setTitle(const std::wstring& title) {
    if (update(title_, title) && !title_.empty()) {
        print(title_, true);
    }
}

// The dialog has drawn the error before it hands over its text: the progress line that shows the
// error goes first, the reason below it.
void TerminalView::showErrorText(const std::wstring& text) {
    settle();
    // The error's own text is the status line already, which plain output has just printed.
    if (!text.empty() && (options_.outputIsTerminal || text != status_)) {
        print(text, true);
    }
}

void TerminalView::setStatusText(const std::wstring& text) {
    if (!update(status_, text)) {
        return;
    }
    if (options_.outputIsTerminal) {
        redraw();
    } else if (!status_.empty()) {
        print(status_, true);
        barMovedUnderStatus_ = false;
        printedUnderStatus_.reset();
    }
}

void TerminalView::setLeftText(const std::wstring& text) {
    setTextUnderBar(left_, text);
}

void TerminalView::setRightText(const std::wstring& text) {
    setTextUnderBar(right_, text);
}

void TerminalView::setTextUnderBar(std::wstring& stored, const std::wstring& text) {
    const bool newShape = !text.empty() && shapeOf(text) != shapeOf(stored);
    if (!update(stored, text)) {
        return;
    }
    redraw();
    lineDue_ = lineDue_ || newShape;
}

void TerminalView::setBarPosition(int percent) {
    if (!update(bar_, std::clamp(percent, 0, 100))) {
        return;
    }
    redraw();
    barMovedUnderStatus_ = true;
    lineDue_ = lineDue_ || bar_ / 10 != printedTenth_;
}

void TerminalView::setBarState(BarState state) {
    if (update(barState_, state)) {
        redraw();
        barMovedUnderStatus_ = true;
    }
}

void TerminalView::setActionText(const std::wstring& text) {
    if (update(actionText_, text)) {
        redraw();
    }
}

void TerminalView::showActionButton(bool visible) {
    if (update(actionVisible_, visible)) {
        redraw();
    }
}

void TerminalView::setExitText(const std::wstring& text) {
    if (update(exitText_, text)) {
        redraw();
    }
}

void TerminalView::showProgressControls(bool visible) {
    if (update(progressVisible_, visible)) {
        redraw();
    }
}

bool TerminalView::askYesNo(const std::wstring& text, const std::wstring& caption) {
    const std::wstring question = (caption.empty() ? L"" : caption + L": ") + text + L" [Y/n] ";
    if (options_.fixedAnswer || !options_.interactive) {
        const bool answer = options_.fixedAnswer.value_or(false);
        print(question + yesNoWord(answer), true);
        return answer;
    }
    const std::optional<std::wstring> answer = prompt(question);
    return answer && (trimmed(*answer).empty() || isYes(*answer));
}

bool TerminalView::runProxyDialog(const std::vector<std::wstring>& reasons) {
    // The whole dialog stays above the block, which is drawn again when it is over.
    Aside aside(*this);
    printProxyExplanation(reasons);
    if (!options_.interactive) {
        return false;
    }
    ProxySettingsForm form;
    print(std::wstring(kProxyDialogCheckBoxText) + L" " + yesNoWord(form.enabled()) + L"\n" +
              std::wstring(kProxyDialogFieldLabel) + L": " + form.proxy(),
          true);
    fillProxyForm(form);
    return form.result() == ProxyFormResult::Ok;
}

void TerminalView::printProxyExplanation(const std::vector<std::wstring>& reasons) {
    print(std::wstring(kProxyDialogCaption), true);
    print(std::wstring(kProxyDialogExplanation.front()), true);
    for (std::size_t i = 0; i < reasons.size() && i < 3; ++i) {
        print(L"- " + reasons[i], true);
    }
    print(std::wstring(kProxyDialogExplanation.back()), true);
    print(std::wstring(kProxyDialogFormatHint), true);
    print(std::wstring(kProxyDialogHelpText), true);
    if (const std::wstring address = proxyHelpAddress(); !address.empty()) {
        print(address, true);
    }
}

// The answers as the clicks, the typing and the button the form knows, so that its save rules
// hold here as in the GUI.
void TerminalView::fillProxyForm(ProxySettingsForm& form) {
    const std::optional<bool> use = askProxyUse();
    if (!use) {
        form.cancel();
        return;
    }
    form.clickCheckBox(*use);
    if (*use) {
        const std::optional<std::wstring> typed = askProxy(form.proxy());
        if (!typed) {
            form.cancel();
            return;
        }
        if (!typed->empty()) {
            form.changeText(*typed);
        }
    }
    form.ok();
}

// Yes or no to the check box; nullopt for Cancel (an empty answer or the end of input).
std::optional<bool> TerminalView::askProxyUse() {
    for (;;) {
        const std::optional<std::wstring> answer =
            prompt(L"Use proxy settings? [y/n, Enter: cancel] ");
        if (!answer || trimmed(*answer).empty()) {
            return std::nullopt;
        }
        if (isYes(*answer) || isNo(*answer)) {
            return isYes(*answer);
        }
    }
}

// The proxy typed, without blanks around it; empty to keep `current`; nullopt at the end of
// input.
std::optional<std::wstring> TerminalView::askProxy(const std::wstring& current) {
    const std::wstring label(kProxyDialogFieldLabel);
    const std::optional<std::wstring> typed =
        prompt(current.empty() ? label + L": " : label + L" [" + current + L"]: ");
    if (!typed) {
        return std::nullopt;
    }
    return trimmed(*typed);
}

void TerminalView::endDialog(int result, std::chrono::milliseconds) {
    ended_ = true;
    result_ = result;
}

void TerminalView::redraw() {
    if (options_.outputIsTerminal && asideDepth_ == 0) {
        std::string bytes = eraseBlockBytes();
        bytes += drawBlockBytes();
        writeBytes(bytes);
    }
}

std::vector<std::wstring> TerminalView::blockLines() const {
    std::vector<std::wstring> lines;
    if (!status_.empty()) {
        lines.push_back(status_);
    }
    if (progressVisible_) {
        lines.push_back(progressLine());
    }
    if (options_.interactive) {
        lines.push_back(keyLine());
    }
    return lines;
}

std::wstring TerminalView::progressLine() const {
    const auto filled = static_cast<std::size_t>(bar_) * kBarCells / 100;
    std::wstring line = L"[" + std::wstring(filled, fillFor(barState_)) +
                        std::wstring(kBarCells - filled, L' ') + L"] ";
    const std::wstring percent = std::to_wstring(bar_);
    line += std::wstring(3 - percent.size(), L' ') + percent + L"%";
    if (!left_.empty()) {
        line += L"  " + left_;
    }
    if (!right_.empty()) {
        line += L"    " + right_;
    }
    return line;
}

std::wstring TerminalView::keyLine() const {
    const auto hint = [](char key, const std::wstring& button) {
        std::wstring text(1, static_cast<wchar_t>(key));
        return button.empty() ? text : text + L": " + button;
    };
    return (actionVisible_ ? hint(kActionKey, actionText_) + L"  " : L"") +
           hint(kExitKey, exitText_);
}

std::string TerminalView::eraseBlockBytes() {
    std::string bytes;
    if (drawnLines_ > 0) {
        // To the start of the block's first line, then erase everything below the cursor.
        bytes = "\r";
        if (drawnLines_ > 1) {
            bytes += "\x1b[";
            bytes += std::to_string(drawnLines_ - 1);
            bytes += 'A';
        }
        bytes += "\x1b[J";
        drawnLines_ = 0;
    }
    return bytes;
}

std::string TerminalView::drawBlockBytes() {
    if (!options_.outputIsTerminal) {
        return {};
    }
    const std::size_t columns = platform::consoleColumns(outputFd_).value_or(kDefaultColumns);
    std::string bytes;
    const std::vector<std::wstring> lines = blockLines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // "\r\n" rather than "\n": the line must start at the left edge also when the
        // terminal does not add the carriage return itself.
        bytes += (i > 0 ? "\r\n" : "") + wideToUtf8(fitted(printable(lines[i], false), columns));
    }
    drawnLines_ = static_cast<int>(lines.size());
    // The cursor stays at the end of the last line, where the next erase expects it.
    return bytes;
}

void TerminalView::writeBytes(const std::string& bytes) const {
    // Output that cannot be written (a closed pipe, a hung-up terminal) is not worth stopping
    // the download for.
    if (!bytes.empty()) {
        platform::writeToConsole(outputFd_, bytes);
    }
}

void TerminalView::print(const std::wstring& text, bool endLine) {
    Aside aside(*this);
    std::string bytes = wideToUtf8(printable(text, true) + (endLine ? L"\n" : L""));
    if (options_.outputIsTerminal) {
        std::string withReturns;
        for (const char c : bytes) {
            withReturns += c == '\n' ? "\r\n" : std::string(1, c);
        }
        bytes = std::move(withReturns);
    }
    writeBytes(bytes);
}

void TerminalView::settle() {
    if (options_.outputIsTerminal || !lineDue_) {
        return;
    }
    if (!progressVisible_) {
        lineDue_ = false;
        return;
    }
    if (!barMovedUnderStatus_) {
        return;  // the bar still shows the step before; the line waits for it to move
    }
    if (printedUnderStatus_ && bar_ < *printedUnderStatus_ && !status_.empty()) {
        print(status_, true);
    }
    print(progressLine(), true);
    printedTenth_ = bar_ / 10;
    printedUnderStatus_ = bar_;
    lineDue_ = false;
}

// Asks on the output and reads one line from the input; nullopt at the end of input.
std::optional<std::wstring> TerminalView::prompt(const std::wstring& question) {
    Aside aside(*this);
    const LineInputMode lineMode(inputFd_);
    print(question, false);
    const std::optional<Line> line = readLine();
    const std::wstring answer = line ? utf8ToWide(line->bytes) : std::wstring();
    // The terminal echoes what was typed, the Enter included. Otherwise the output shows the
    // answer only if the view writes it.
    if (!(lineMode.active() && options_.outputIsTerminal)) {
        print(answer, true);
    } else if (!line || !line->complete) {
        print(L"", true);
    }
    if (!line) {
        return std::nullopt;
    }
    return answer;
}

// Waits until the input can be read; false when the question is to be abandoned: interrupted by
// a signal, failed, or abandoned by the front end.
bool TerminalView::awaitInput() const {
    for (;;) {
        switch (platform::waitForInput(inputFd_, kAbandonCheck)) {
            case platform::InputWait::Ready:
                return true;
            case platform::InputWait::Nothing:
                break;
            case platform::InputWait::Interrupted:
            case platform::InputWait::Closed:
                return false;
        }
        if (abandonAnswer_ && abandonAnswer_()) {
            return false;
        }
    }
}

std::optional<TerminalView::Line> TerminalView::readLine() const {
    // One byte at a time, so that nothing after the line is taken from the keys that follow.
    Line line;
    bool gotAny = false;
    for (;;) {
        if (!awaitInput()) {
            return std::nullopt;
        }
        const platform::InputByte got = platform::readInputByte(inputFd_);
        if (got.status == platform::InputByte::Status::End) {
            break;
        }
        if (got.status != platform::InputByte::Status::Byte) {
            // Interrupted (by Ctrl-C, which the front end takes without restarting reads) or
            // failed: the question is abandoned, whatever was typed so far.
            return std::nullopt;
        }
        const char c = got.byte;
        gotAny = true;
        if (c == '\n') {
            line.complete = true;
            break;
        }
        line.bytes += c;
    }
    if (!gotAny) {
        return std::nullopt;
    }
    return line;
}

}  // namespace quorin::common::cloud
