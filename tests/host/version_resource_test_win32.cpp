// tolveav.dll carries file and product version 1.0.12.0.
#include <windows.h>

#include <vector>

#include "hostfixture.h"

namespace tolveav::test {
namespace {

TEST(VersionResource, FileAndProductVersionAre_1_0_12_0) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(LibraryPath().c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<char> data(size);
    ASSERT_TRUE(GetFileVersionInfoA(LibraryPath().c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &length));
    EXPECT_EQ(info->dwFileVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(info->dwFileVersionLS, MAKELONG(0, 12));
    EXPECT_EQ(info->dwProductVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(info->dwProductVersionLS, MAKELONG(0, 12));
}

}  // namespace
}  // namespace tolveav::test
