#include "app/gui/progress_dialog.h"

#include <algorithm>
#include <utility>

#include "app/gui/dialog_units.h"
#include "app/gui/proxy_dialog.h"
#include "app/gui/ui_thread_window.h"

namespace quorin::common::cloud::gui {
namespace {

// The template, in dialog units.
constexpr int kWidth = 321;
constexpr int kMargin = 7;
constexpr int kStatusHeight = 17;
constexpr int kBarGap = 4;  // the bar starts at 28, 4 below the status line
constexpr int kBarHeight = 16;
constexpr int kTextsGap = 6;  // the texts start at 50, 6 below the bar
constexpr int kTextHeight = 8;
constexpr int kLeftTextIndent = 13;   // the left text starts at 20
constexpr int kRightTextIndent = 18;  // the right text ends at 296 of 321
constexpr int kTextWidth = 138;
constexpr int kButtonsGap = 9;  // the buttons start at 67, 9 below the texts
constexpr int kButtonWidth = 60;
constexpr int kButtonHeight = 14;
constexpr int kButtonGap = 5;
// Ours: room between the texts under the bar and the error text, and its lines.
constexpr int kErrorGap = 4;
constexpr int kErrorLines = 3;

// The status line's font: the template asks for an 18-pixel font of weight 550 over its 8-point
// dialog font; the same proportion over the desktop's font, semi-bold (600).
constexpr double kStatusFontScale = 1.4;

// White like the template's dialog, whatever the desktop's theme.
constexpr const char* kWhite =
    "window, textview, textview text { background-color: #ffffff; color: #000000; }";

GtkWidget* textLabel(float align) {
    GtkWidget* label = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(label), align);
    gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    return label;
}

void setText(GtkWidget* label, const std::wstring& text) {
    gtk_label_set_text(GTK_LABEL(label), utf8(text).c_str());
}

}  // namespace

ProgressDialog::ProgressDialog(RunMaker makeRun, std::optional<bool> fixedAnswer)
    : fixedAnswer_(fixedAnswer),
      window_(UiThreadWindow::create(
          [this](const platform::Message& message) { logic_.handleMessage(message); })),
      logic_(*this, clock_, [this, makeRun = std::move(makeRun)] { return makeRun(window_); }),
      dialog_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    createControls();
    g_signal_connect(dialog_.widget(), "key-press-event", G_CALLBACK(&ProgressDialog::onKeyPress), this);
    g_signal_connect(dialog_.widget(), "delete-event", G_CALLBACK(&ProgressDialog::onDelete), this);
    g_signal_connect_swapped(action_, "clicked", G_CALLBACK(+[](ProgressDialog* self) {
                                 self->logic_.OnActionButton();
                             }),
                             this);
    g_signal_connect_swapped(exit_, "clicked",
                             G_CALLBACK(+[](ProgressDialog* self) { self->logic_.OnExit(); }), this);
}

ProgressDialog::~ProgressDialog() {
    // Messages posted from now on are dropped; a worker's question reads No.
    window_->close();
    if (closeTimer_ != 0) {
        g_source_remove(closeTimer_);
    }
}

void ProgressDialog::createControls() {
    GtkWidget* window = dialog_.widget();
    gtk_window_set_position(dialog_.window(), GTK_WIN_POS_CENTER);
    applyStyle(window, kWhite);
    const DialogUnits units(window);

    GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_set(rows, "margin", units.x(kMargin), "margin-top", units.y(kMargin), "margin-bottom",
                 units.y(kMargin), nullptr);
    gtk_widget_set_size_request(rows, units.x(kWidth - 2 * kMargin), -1);
    gtk_container_add(GTK_CONTAINER(window), rows);

    status_ = gtk_label_new("");
    gtk_label_set_justify(GTK_LABEL(status_), GTK_JUSTIFY_CENTER);
    PangoAttrList* font = pango_attr_list_new();
    pango_attr_list_insert(font, pango_attr_scale_new(kStatusFontScale));
    pango_attr_list_insert(font, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
    gtk_label_set_attributes(GTK_LABEL(status_), font);
    pango_attr_list_unref(font);
    gtk_widget_set_size_request(status_, -1, units.y(kStatusHeight));
    gtk_box_pack_start(GTK_BOX(rows), status_, FALSE, FALSE, 0);

    GtkWidget* bar = bar_.widget();
    gtk_widget_set_size_request(bar, -1, units.y(kBarHeight));
    gtk_widget_set_margin_top(bar, units.y(kBarGap));
    gtk_box_pack_start(GTK_BOX(rows), bar, FALSE, FALSE, 0);

    // The left text keeps its place; the right one keeps to the right edge.
    texts_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_margin_top(texts_, units.y(kTextsGap));
    left_ = textLabel(0);
    right_ = textLabel(1);
    gtk_widget_set_size_request(left_, units.x(kTextWidth), units.y(kTextHeight));
    gtk_widget_set_size_request(right_, units.x(kTextWidth), units.y(kTextHeight));
    gtk_widget_set_margin_start(left_, units.x(kLeftTextIndent));
    gtk_widget_set_margin_end(right_, units.x(kRightTextIndent));
    gtk_box_pack_start(GTK_BOX(texts_), left_, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(texts_), right_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(rows), texts_, FALSE, FALSE, 0);

    // Read-only but selectable, so that a user can copy the reason into a support request.
    error_ = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(error_), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(error_), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(error_), GTK_WRAP_WORD_CHAR);
    applyStyle(error_, kWhite);
    gtk_widget_set_size_request(error_, -1, units.lineHeight() * kErrorLines);
    g_object_set(error_, "margin-top", units.y(kErrorGap), "margin-bottom", units.y(kErrorGap),
                 nullptr);
    gtk_widget_set_no_show_all(error_, TRUE);
    gtk_box_pack_start(GTK_BOX(rows), error_, FALSE, FALSE, 0);

    // The buttons keep to the bottom right corner, as the template has them.
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, units.x(kButtonGap));
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    gtk_widget_set_valign(buttons, GTK_ALIGN_END);
    gtk_widget_set_margin_top(buttons, units.y(kButtonsGap));
    action_ = gtk_button_new_with_label("");
    exit_ = gtk_button_new_with_label("");
    for (GtkWidget* button : {action_, exit_}) {
        gtk_widget_set_size_request(button, units.x(kButtonWidth), units.y(kButtonHeight));
        gtk_box_pack_start(GTK_BOX(buttons), button, FALSE, FALSE, 0);
    }
    gtk_box_pack_end(GTK_BOX(rows), buttons, TRUE, TRUE, 0);
    gtk_widget_show_all(rows);

    // Enter presses the action button unless another button has the focus.
    gtk_widget_set_can_default(action_, TRUE);
    gtk_widget_set_can_default(exit_, TRUE);
    gtk_window_set_default(dialog_.window(), action_);
}

void ProgressDialog::runModal() {
    logic_.OnInitDialog();
    if (loop_.quitted()) {
        return;
    }
    gtk_widget_grab_focus(gtk_widget_get_visible(action_) ? action_ : exit_);
    gtk_window_present(dialog_.window());
    loop_.run();
    gtk_widget_hide(dialog_.widget());
}

gboolean ProgressDialog::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
    if (event->keyval == GDK_KEY_Escape) {
        static_cast<ProgressDialog*>(self)->logic_.OnExit();
        return TRUE;
    }
    return FALSE;
}

gboolean ProgressDialog::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<ProgressDialog*>(self)->logic_.OnExit();
    return TRUE;  // the window goes with the dialog, not before
}

void ProgressDialog::setTitle(const std::wstring& title) {
    gtk_window_set_title(dialog_.window(), utf8(title).c_str());
}

void ProgressDialog::setStatusText(const std::wstring& text) { setText(status_, text); }

void ProgressDialog::setLeftText(const std::wstring& text) { setText(left_, text); }

void ProgressDialog::setRightText(const std::wstring& text) { setText(right_, text); }

void ProgressDialog::setBarPosition(int percent) { bar_.setPosition(percent); }

void ProgressDialog::setBarState(BarState state) { bar_.setState(state); }

void ProgressDialog::setActionText(const std::wstring& text) {
    gtk_button_set_label(GTK_BUTTON(action_), utf8(text).c_str());
}

void ProgressDialog::showActionButton(bool visible) {
    if (gtk_widget_get_visible(action_) == static_cast<gboolean>(visible)) {
        return;
    }
    const bool hadFocus = gtk_widget_has_focus(action_);
    gtk_widget_set_visible(action_, visible);
    // Enter presses the button that is there: Exit in the error state.
    gtk_window_set_default(dialog_.window(), visible ? action_ : exit_);
    if (hadFocus) {
        gtk_widget_grab_focus(exit_);
    }
}

void ProgressDialog::setExitText(const std::wstring& text) {
    gtk_button_set_label(GTK_BUTTON(exit_), utf8(text).c_str());
}

void ProgressDialog::showProgressControls(bool visible) {
    // Hidden, they keep their room: the rest of the window does not move.
    gtk_widget_set_child_visible(bar_.widget(), visible);
    gtk_widget_set_child_visible(texts_, visible);
}

void ProgressDialog::showErrorText(const std::wstring& text) {
    if (text.empty() || std::find(errorLines_.begin(), errorLines_.end(), text) != errorLines_.end()) {
        return;
    }
    errorLines_.push_back(text);
    std::string shown;
    for (const std::wstring& line : errorLines_) {
        shown += (shown.empty() ? "" : "\n") + utf8(line);
    }
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(error_)), shown.c_str(), -1);
    gtk_widget_show(error_);
}

bool ProgressDialog::runProxyDialog(const std::vector<std::wstring>& reasons) {
    ProxyDialog dialog(dialog_.window(), reasons);
    return dialog.runModal();
}

bool ProgressDialog::askYesNo(const std::wstring& text, const std::wstring& caption) {
    if (fixedAnswer_) {
        return *fixedAnswer_;
    }
    const OwnedWindow question(gtk_message_dialog_new(
        dialog_.window(), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s",
        utf8(text).c_str()));
    gtk_window_set_title(question.window(), utf8(caption).c_str());
    // Above every other window: the user may have turned to something else during the download.
    gtk_window_set_keep_above(question.window(), TRUE);
    gtk_window_set_position(question.window(), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_dialog_set_default_response(GTK_DIALOG(question.widget()), GTK_RESPONSE_YES);
    // Closing the box without an answer is No.
    return gtk_dialog_run(GTK_DIALOG(question.widget())) == GTK_RESPONSE_YES;
}

void ProgressDialog::endDialog(int, std::chrono::milliseconds delay) {
    if (loop_.quitted()) {
        return;
    }
    if (delay.count() > 0) {
        // The loop keeps running meanwhile, so "Download complete." is drawn.
        if (closeTimer_ == 0) {
            closeTimer_ =
                g_timeout_add(static_cast<guint>(delay.count()), &ProgressDialog::onCloseTimer, this);
        }
        return;
    }
    finish();
}

gboolean ProgressDialog::onCloseTimer(gpointer self) {
    auto& dialog = *static_cast<ProgressDialog*>(self);
    dialog.closeTimer_ = 0;
    dialog.finish();
    return G_SOURCE_REMOVE;
}

void ProgressDialog::finish() {
    if (closeTimer_ != 0) {
        g_source_remove(closeTimer_);
        closeTimer_ = 0;
    }
    loop_.quit();
}

}  // namespace quorin::common::cloud::gui
