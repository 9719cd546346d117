#pragma once

// A DialogView that keeps what the dialog currently shows, journals every call in order, and
// answers the proxy dialog and Yes/No questions as the test tells it.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/dialog_view.h"

namespace quorin::test {

class RecordingView : public common::cloud::DialogView {
public:
    using BarState = common::cloud::BarState;

    struct AskedQuestion {
        std::wstring text;
        std::wstring caption;
    };

    void setTitle(const std::wstring& text) override { show(title, L"title", text); }
    void setStatusText(const std::wstring& text) override { show(status, L"status", text); }
    void setLeftText(const std::wstring& text) override { show(left, L"left", text); }
    void setRightText(const std::wstring& text) override { show(right, L"right", text); }
    void setBarPosition(int percent) override {
        barPosition = percent;
        calls.push_back(L"bar " + std::to_wstring(percent));
    }
    void setBarState(BarState state) override {
        barState = state;
        calls.push_back(L"barState " + std::wstring(stateName(state)));
    }
    void setActionText(const std::wstring& text) override { show(actionText, L"action", text); }
    void showActionButton(bool visible) override {
        actionVisible = visible;
        calls.push_back(visible ? L"showAction" : L"hideAction");
    }
    void setExitText(const std::wstring& text) override { show(exitText, L"exit", text); }
    void showProgressControls(bool visible) override {
        progressVisible = visible;
        calls.push_back(visible ? L"showProgress" : L"hideProgress");
    }
    // Answers with the next of `proxyAnswers`; Cancel when none is left.
    bool runProxyDialog(const std::vector<std::wstring>& reasons) override {
        proxyReasons.push_back(reasons);
        calls.push_back(L"proxyDialog");
        if (proxyAnswers.empty()) {
            return false;
        }
        const bool ok = proxyAnswers.front();
        proxyAnswers.pop_front();
        return ok;
    }
    void showErrorText(const std::wstring& text) override {
        errorText = text;
        calls.push_back(L"errorText " + text);
    }
    bool askYesNo(const std::wstring& text, const std::wstring& caption) override {
        calls.push_back(L"askYesNo");
        questions.push_back({text, caption});
        return yesNoAnswer;
    }
    void endDialog(int result, std::chrono::milliseconds delay) override {
        endResult = result;
        endDelay = delay;
        calls.push_back(L"endDialog " + std::to_wstring(result) + L" after " +
                        std::to_wstring(delay.count()));
    }

    static const wchar_t* stateName(BarState state) {
        switch (state) {
            case BarState::Normal:
                return L"Normal";
            case BarState::Paused:
                return L"Paused";
            case BarState::Error:
                return L"Error";
        }
        return L"?";
    }

    // What the window shows now. Controls start visible and empty, as in the window's layout.
    std::wstring title;
    std::wstring status;
    std::wstring left;
    std::wstring right;
    std::wstring errorText;  // the text of the last error message
    int barPosition = 0;
    BarState barState = BarState::Normal;
    std::wstring actionText;
    bool actionVisible = true;
    std::wstring exitText;
    bool progressVisible = true;
    std::optional<int> endResult;
    std::vector<std::vector<std::wstring>> proxyReasons;  // one list per proxy dialog
    std::chrono::milliseconds endDelay{-1};

    // Every call, in order: "status Downloading", "bar 42", "hideAction", "endDialog 0", ...
    std::vector<std::wstring> calls;

    std::deque<bool> proxyAnswers;
    bool yesNoAnswer = false;
    std::vector<AskedQuestion> questions;

private:
    void show(std::wstring& control, const wchar_t* name, const std::wstring& text) {
        control = text;
        calls.push_back(std::wstring(name) + L' ' + text);
    }
};

}  // namespace quorin::test
