/*
 * Defines hidden _dl_find_object and arc4random for the program's own code. _dl_find_object looks
 * up the C library's own version once and otherwise walks the loaded objects' program headers,
 * using visit and a shared Search record. arc4random fills a 32-bit value from getrandom.
 */
#include "platform/c_library_floor.h"

#include <link.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quorin::platform {
namespace {

// The address goes in, result is filled out, and found tells the caller whether any object held
// the address.
struct Search {
    std::uintptr_t address;
    dl_find_object* result;
    bool found;
};

int visit(dl_phdr_info* info, std::size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    // start and end span every PT_LOAD segment. Segments at 0x1000 of size 0x500 and at 0x3000 of
    // size 0x200 (plus dlpi_addr) give 0x1000 to 0x3200.
    std::uintptr_t start = UINTPTR_MAX;
    std::uintptr_t end = 0;
    bool holds = false;
    void* ehFrame = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_LOAD) {
            start = begin < start ? begin : start;
            end = begin + header.p_memsz > end ? begin + header.p_memsz : end;
            // The address must fall inside one segment, not just inside the span, for the object
            // to count.
            holds = holds || (search.address >= begin && search.address < begin + header.p_memsz);
        } else if (header.p_type == PT_GNU_EH_FRAME) {
            ehFrame = reinterpret_cast<void*>(begin);
        }
    }
    if (!holds) {
        // 0 lets dl_iterate_phdr go on to the next object; the 1 returned below stops it once
        // result is filled.
        return 0;
    }
    // Zeroed so that fields not set here read as zero.
    std::memset(search.result, 0, sizeof *search.result);
    search.result->dlfo_map_start = reinterpret_cast<void*>(start);
    search.result->dlfo_map_end = reinterpret_cast<void*>(end);
    search.result->dlfo_eh_frame = ehFrame;
    search.found = true;
    return 1;
}

using FindObject = int (*)(void*, dl_find_object*);

FindObject cLibraryFindObject() {
    // Static, so the lookup runs only on the first call; it is null when the C library lacks the
    // symbol at that version.
    static const auto find =
        reinterpret_cast<FindObject>(::dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));
    return find;
}

}  // namespace

int findObjectByProgramHeaders(void* address, dl_find_object* result) {
    Search search{reinterpret_cast<std::uintptr_t>(address), result, false};
    ::dl_iterate_phdr(&visit, &search);
    return search.found ? 0 : -1;
}

}  // namespace quorin::platform

extern "C" {

__attribute__((visibility("hidden"))) int _dl_find_object(void* address, dl_find_object* result) noexcept {
    // The C library's own implementation is used whenever it exists.
    if (const auto find = quorin::platform::cLibraryFindObject()) {
        return find(address, result);
    }
    return quorin::platform::findObjectByProgramHeaders(address, result);
}

__attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
    std::uint32_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, or fail with EINTR; both cases loop until
    // all four bytes are filled.
    while (got < sizeof value) {
        const ssize_t read = ::getrandom(bytes + got, sizeof value - got, 0);
        if (read > 0) {
            got += static_cast<std::size_t>(read);
        } else if (errno != EINTR) {
            ::abort();  // as glibc's own: there is no value to give without randomness
        }
    }
    return value;
}

}  // extern "C"
