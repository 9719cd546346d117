// The program's texts as Windows keeps them: RT_STRING resources of the program file, made from
// string_tables.cpp at build time (string_tables_rc.cmake). Read once, on first use.

#include "support/string_tables.h"

#include <windows.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace quorin::common::cloud {
namespace {

// Resource block n holds the sixteen numbers (n - 1) * 16 to n * 16 - 1, each as a length and
// that many UTF-16 units; an empty entry is a length of 0.
constexpr int kBlockSize = 16;

struct ResourceTables {
    std::deque<std::wstring> texts;  // a deque keeps the entries' pointers valid as it grows
    std::map<LANGID, std::vector<StringEntry>> entries;
    std::vector<StringTable> tables;
};

void readBlock(HMODULE module, WORD block, LANGID language, ResourceTables& out) {
    const HRSRC found = ::FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(block), language);
    const HGLOBAL loaded = found != nullptr ? ::LoadResource(module, found) : nullptr;
    const void* locked = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (locked == nullptr) {
        return;
    }
    const auto* data = static_cast<const WCHAR*>(locked);
    const DWORD units = ::SizeofResource(module, found) / sizeof(WCHAR);
    DWORD at = 0;
    for (int slot = 0; slot < kBlockSize && at < units; ++slot) {
        const DWORD length = data[at++];
        if (length > units - at) {
            return;  // a damaged block: its rest is not read
        }
        if (length > 0) {
            out.texts.emplace_back(data + at, length);
            const int id = (block - 1) * kBlockSize + slot;
            out.entries[language].push_back({id, out.texts.back().c_str()});
        }
        at += length;
    }
}

BOOL CALLBACK onLanguage(HMODULE module, LPCWSTR, LPCWSTR name, WORD language, LONG_PTR param) {
    readBlock(module, static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)), language,
              *reinterpret_cast<ResourceTables*>(param));
    return TRUE;
}

BOOL CALLBACK onBlock(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) {
    if (IS_INTRESOURCE(name)) {
        ::EnumResourceLanguagesW(module, type, name, onLanguage, param);
    }
    return TRUE;
}

ResourceTables readTables() {
    ResourceTables tables;
    const HMODULE program = ::GetModuleHandleW(nullptr);
    ::EnumResourceNamesW(program, RT_STRING, onBlock,
                         reinterpret_cast<LONG_PTR>(&tables));
    for (auto& [language, entries] : tables.entries) {
        std::sort(entries.begin(), entries.end(),
                  [](const StringEntry& a, const StringEntry& b) { return a.id < b.id; });
        tables.tables.push_back({language, entries});
    }
    return tables;
}

}  // namespace

std::span<const StringTable> stringTables() {
    static const ResourceTables tables = readTables();
    return tables.tables;
}

}  // namespace quorin::common::cloud
