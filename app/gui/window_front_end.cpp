/*
 * Runs the GTK front end: routes GLib's log output into the program log, names the program,
 * initialises GTK, then shows the progress dialog modally and turns its outcome into an exit
 * status. When gtk_init_check fails, nullopt comes back before any window exists.
 */
#include "app/gui/window_front_end.h"

#include <gtk/gtk.h>

#include <utility>

#include "app/gui/app_icon.h"
#include "app/gui/progress_dialog.h"
#include "support/logging.h"

namespace quorin::common::cloud::gui {
namespace {

// GTK's and GLib's diagnostics belong in the log, not on a terminal the user may not see.
GLogWriterOutput writeToLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    char* text = g_log_writer_format_fields(level, fields, count, FALSE);
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
        LOG_AT(WARNING) << "GTK: " << text;
    } else {
        LOG_AT(DEBUG) << "GTK: " << text;
    }
    g_free(text);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::optional<int> runWindowFrontEnd(int argc, char** argv, std::optional<bool> fixedAnswer,
                                     RunMaker makeRun) {
    g_log_set_writer_func(&writeToLog, nullptr, nullptr);
    g_set_prgname("quorin-bootstrap");
    g_set_application_name("Zelto");
    if (!gtk_init_check(&argc, &argv)) {
        return std::nullopt;
    }
    useAppIcons();
    ProgressDialog dialog(std::move(makeRun), fixedAnswer);
    dialog.runModal();
    const BootstrapDlg& logic = dialog.logic();
    // 0 only when the logic finished and did not fail; a cancelled, unfinished or failed run gives
    // 1.
    return logic.finished() && !logic.failed() ? 0 : 1;
}

}  // namespace quorin::common::cloud::gui
