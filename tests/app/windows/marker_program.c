/* A Windows program a test's product starts: it appends its own name and its arguments as one
   line to the file that QUORIN_TEST_MARKERS names, and with QUORIN_TEST_EXIT_CODE set exits
   with that. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static void writeUtf8(FILE* file, const wchar_t* text) {
    char bytes[4096];
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, NULL, NULL);
    if (size > 0) {
        fputs(bytes, file);
    }
}

int wmain(int argc, wchar_t** argv) {
    const wchar_t* markers = _wgetenv(L"QUORIN_TEST_MARKERS");
    if (markers == NULL) {
        return 2;
    }
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        return 3;
    }
    const wchar_t* name = wcsrchr(self, L'\\');
    name = name != NULL ? name + 1 : self;
    FILE* file = _wfopen(markers, L"ab");
    if (file == NULL) {
        return 4;
    }
    writeUtf8(file, name);
    for (int i = 1; i < argc; ++i) {
        fputc(' ', file);
        writeUtf8(file, argv[i]);
    }
    fputc('\n', file);
    fclose(file);
    const char* exitCode = getenv("QUORIN_TEST_EXIT_CODE");
    return exitCode != NULL ? atoi(exitCode) : 0;
}
