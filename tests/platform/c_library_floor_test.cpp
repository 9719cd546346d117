// The program's own _dl_find_object, for C libraries older than 2.35, against the C library's.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>

#include "platform/c_library_floor.h"

namespace quorin::platform {
namespace {

int aFunctionOfTheTest() { return 42; }

using FindObject = int (*)(void*, dl_find_object*);

// The C library's own _dl_find_object, looked up under its versioned symbol, is the reference.
// Where the running C library does not export that version, there is nothing to compare against
// and the test is skipped.
TEST(CLibraryFloor, FindsWhatTheCLibraryFinds) {
    const auto cLibrarys =
        reinterpret_cast<FindObject>(::dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));
    if (cLibrarys == nullptr) {
        GTEST_SKIP() << "this C library has no _dl_find_object to compare with";
    }
    // The four addresses lie in the test's code, its data, the C library and the test framework.
    // Each object's mapping bounds and frame pointer must match the reference.
    static int aVariable = 0;
    const struct {
        const char* what;
        void* address;
    } cases[] = {
        {"the test's code", reinterpret_cast<void*>(&aFunctionOfTheTest)},
        {"the test's data", &aVariable},
        {"the C library", reinterpret_cast<void*>(&std::printf)},
        {"the test framework", reinterpret_cast<void*>(&testing::UnitTest::GetInstance)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        dl_find_object expected{};
        dl_find_object ours{};
        ASSERT_EQ(cLibrarys(each.address, &expected), 0);
        ASSERT_EQ(findObjectByProgramHeaders(each.address, &ours), 0);
        EXPECT_EQ(ours.dlfo_map_start, expected.dlfo_map_start);
        EXPECT_EQ(ours.dlfo_map_end, expected.dlfo_map_end);
        // The reference's frame pointer must not be null, so the equality below cannot pass just
        // because both values are null.
        ASSERT_NE(expected.dlfo_eh_frame, nullptr);
        EXPECT_EQ(ours.dlfo_eh_frame, expected.dlfo_eh_frame);
    }
}

// Address 16 lies in no loaded object, so the lookup must report -1.
TEST(CLibraryFloor, AnAddressOfNoObjectIsNotFound) {
    dl_find_object result{};
    EXPECT_EQ(findObjectByProgramHeaders(reinterpret_cast<void*>(std::uintptr_t{16}), &result), -1);
}

}  // namespace
}  // namespace quorin::platform
