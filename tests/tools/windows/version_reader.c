/* Prints the company name of the program argv[1] names, as Windows reads it from the version
   resource (GetFileVersionInfoW, VerQueryValueW), in UTF-8 and without a line end. */

#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        return 2;
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    if (size == 0) {
        return 3;
    }
    void* info = HeapAlloc(GetProcessHeap(), 0, size);
    if (info == NULL || !GetFileVersionInfoW(argv[1], 0, size, info)) {
        return 4;
    }
    wchar_t* name = NULL;
    UINT length = 0;
    if (!VerQueryValueW(info, L"\\StringFileInfo\\040904B0\\CompanyName", (void**)&name, &length)) {
        return 5;
    }
    char bytes[1024];
    const int written = WideCharToMultiByte(CP_UTF8, 0, name, -1, bytes, sizeof bytes, NULL, NULL);
    if (written <= 0) {
        return 6;
    }
    fputs(bytes, stdout);
    HeapFree(GetProcessHeap(), 0, info);
    return 0;
}
