#pragma once

// The progress dialog drawn as text, for a machine without a display: on a terminal, or into
// plain output such as a log file or a pipe. Its two modal parts, the Yes/No question and the
// proxy settings dialog, become questions read as lines from the input.
//
// On a terminal the view keeps a block of up to three lines at the bottom and redraws it in
// place with carriage return and ANSI "cursor up" / "erase below":
//
//     Downloading...
//     [##########          ]  50%  Size: 1.50 MB of 3.00 MB    00:01:02
//     p: Pause  q: Exit
//
// the status, the progress line (while the progress controls are shown; the bar is filled with
// "#", with "=" while paused and with "!" after an error) and, when someone can press keys, the
// keys of the action button (while it is shown, with its current text) and of Exit. Lines are cut
// to the terminal's width, because a wrapped line would break the redraw. Anything else the view
// prints (the title, questions) goes above the block and stays.
//
// Plain output is appended line by line and never holds a control character: a line for the
// title and for each new status, and a progress line only when the bar enters a new tenth or the
// left or right text changes in more than its digits (a new phase, an error, the next file being
// checked; not each new size or second), so that a long download leaves a short log. A progress
// line is printed when the dialog has settled (settle()), with the texts and the bar that belong
// together, and under a new status only once the bar has moved or changed its state: until then
// it still shows the step before. Its percentage never goes down under one status line; a bar
// that goes back begins a new step (the next archive, the next file's check), and the status
// line is printed again above it.
//
// Texts from elsewhere (file names from the service, error texts) may hold control characters;
// they are shown as blanks, so that no text can move the cursor or reprogram the terminal.
// Output is UTF-8; answers are read as UTF-8 (a Windows console is written and read as UTF-16 by
// platform/console.h). A signal that interrupts the reading of an answer (Ctrl-C, with a handler
// that does not restart reads) ends the question like the end of input. All calls come on the
// dialog thread.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/dialog_view.h"

namespace quorin::common::cloud {

class ProxySettingsForm;

struct TerminalViewOptions {
    // The output is a terminal: redraw in place. Otherwise append plain lines.
    bool outputIsTerminal = false;
    // Someone can answer on the input: questions are asked and the keys are shown.
    bool interactive = false;
    // The answer to every Yes/No question, given up front (--yes / --no); it is printed with the
    // question and nothing is read.
    std::optional<bool> fixedAnswer;
};

class TerminalView final : public DialogView {
public:
    // Keeps the block off the screen while it lives and draws it again afterwards: for printing
    // above it, and while the dialog sets itself up, so that no passing state is drawn.
    class Aside {
    public:
        explicit Aside(TerminalView& view);
        Aside(const Aside&) = delete;
        Aside& operator=(const Aside&) = delete;
        ~Aside();

    private:
        TerminalView& view_;
    };

    // Borrows both descriptors (C run-time ones, as platform/console.h takes them); they must stay
    // open while the view lives. They may be the same.
    TerminalView(int inputFd, int outputFd, TerminalViewOptions options);
    TerminalView(const TerminalView&) = delete;
    TerminalView& operator=(const TerminalView&) = delete;
    // Calls finish().
    ~TerminalView() override;

    void setTitle(const std::wstring& title) override;
    void setStatusText(const std::wstring& text) override;
    void setLeftText(const std::wstring& text) override;
    void setRightText(const std::wstring& text) override;
    void setBarPosition(int percent) override;  // clamped to 0..100
    void setBarState(BarState state) override;
    void setActionText(const std::wstring& text) override;
    void showActionButton(bool visible) override;
    void setExitText(const std::wstring& text) override;
    void showProgressControls(bool visible) override;
    // Printed on a line of its own above the block (or as a plain line).
    void showErrorText(const std::wstring& text) override;

    // Prints the dialog's explanation. Without someone to answer it ends with Cancel (false) and
    // leaves "cloud.ini" alone. Otherwise it shows the current settings and asks:
    //   "Use proxy settings? [y/n, Enter: cancel]"
    //     Enter or end of input: Cancel, nothing saved.
    //     n / no: the box is unticked (saved at once) and the dialog ends with OK, so that the
    //             download is tried again without a proxy.
    //     y / yes: the box is ticked (saved at once), then "Proxy [current]: " is asked:
    //             a text replaces the proxy, Enter keeps it, and OK saves both; end of input
    //             there is Cancel (the tick stays saved, as a click before Cancel would).
    //     anything else: the question is asked again.
    bool runProxyDialog(const std::vector<std::wstring>& reasons) override;

    // "<caption>: <text> [Y/n] ". The fixed answer when there is one; otherwise No when no one
    // can answer; otherwise the line read: Yes is the default, as in the window, so an empty
    // line is Yes, and so are "y" and "yes" in any case; anything else and the end of input are
    // No. Keys typed before the question was printed are discarded. The question and the answer
    // always end up in the output.
    bool askYesNo(const std::wstring& text, const std::wstring& caption) override;

    // Records the end at once: the delay is there so that a window's last text can be read
    // before the window goes, and a terminal keeps what was printed. The front end's loop asks
    // ended() after each handler.
    void endDialog(int result, std::chrono::milliseconds delay) override;
    bool ended() const { return ended_; }
    // The last result given to endDialog; 0 before.
    int result() const { return result_; }
    // `condition` is asked now and then while an answer is awaited: true abandons the question
    // as the end of input would. For a signal that comes just before the reading begins, which
    // then cannot interrupt it.
    void abandonAnswersWhen(std::function<bool()> condition) {
        abandonAnswer_ = std::move(condition);
    }
    // Plain output: prints the progress line that the changes since the last call made due. The
    // front end calls it after each message and key it handled.
    void settle();

    // On a terminal, leaves the drawn lines as they are and moves the cursor below them, so that
    // what is printed next (the shell's prompt) does not overwrite them. Drawing again afterwards
    // starts a new block.
    void finish();

private:
    struct Line {
        std::string bytes;
        bool complete = false;  // ended with a line feed, not with the end of input
    };

    // The left or right text: `stored` is left_ or right_.
    void setTextUnderBar(std::wstring& stored, const std::wstring& text);
    void redraw();
    std::vector<std::wstring> blockLines() const;
    std::wstring progressLine() const;
    std::wstring keyLine() const;
    std::string eraseBlockBytes();
    std::string drawBlockBytes();
    void writeBytes(const std::string& bytes) const;
    // Text above the block (or plain output); newlines inside `text` are kept.
    void print(const std::wstring& text, bool endLine);
    std::optional<std::wstring> prompt(const std::wstring& question);
    bool awaitInput() const;
    std::optional<Line> readLine() const;
    void printProxyExplanation(const std::vector<std::wstring>& reasons);
    void fillProxyForm(ProxySettingsForm& form);
    std::optional<bool> askProxyUse();
    std::optional<std::wstring> askProxy(const std::wstring& current);

    int inputFd_;
    int outputFd_;
    TerminalViewOptions options_;
    std::function<bool()> abandonAnswer_;

    std::wstring title_;
    std::wstring status_;
    std::wstring left_;
    std::wstring right_;
    int bar_ = 0;
    BarState barState_ = BarState::Normal;
    std::wstring actionText_;
    bool actionVisible_ = true;
    std::wstring exitText_;
    bool progressVisible_ = true;

    int drawnLines_ = 0;  // terminal: lines of the block now on the screen
    int asideDepth_ = 0;
    // Plain output only.
    int printedTenth_ = 0;  // the bar's tenth when the last progress line was printed
    bool lineDue_ = false;
    bool barMovedUnderStatus_ = false;     // since the last status line
    std::optional<int> printedUnderStatus_;  // the percentage of the last line since then

    bool ended_ = false;
    int result_ = 0;
};

}  // namespace quorin::common::cloud
