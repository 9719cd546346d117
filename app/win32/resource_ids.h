#pragma once

// The numbers of the program's resources and of the controls in its dialog templates, for the
// resource script and the code alike: plain macros, which the resource compiler understands.

#define IDI_QUORIN_APP 128

// The progress dialog.
#define IDD_PROGRESS 102
#define IDC_ACTION 1
#define IDC_BAR 1000
#define IDC_RIGHT_TEXT 1001
#define IDC_STATUS 1002
#define IDC_LEFT_TEXT 1003
// Ours: the selectable reason of an error, shown only once there is one.
#define IDC_ERROR_TEXT 1004
#define IDC_EXIT 1010

// The proxy settings dialog.
#define IDD_PROXY 103
#define IDC_PROXY_FIELD 1011
#define IDC_PROXY_LABEL 1012
#define IDC_PROXY_HELP_ADDRESS 1013
#define IDC_PROXY_INTRO 1040
#define IDC_PROXY_HELP 1041
#define IDC_USE_PROXY 1044
// Ours: the lines under the first, which had no numbers of their own.
#define IDC_PROXY_REASON1 1045
#define IDC_PROXY_REASON2 1046
#define IDC_PROXY_REASON3 1047
#define IDC_PROXY_NEEDED 1048
#define IDC_PROXY_FORMAT 1049
