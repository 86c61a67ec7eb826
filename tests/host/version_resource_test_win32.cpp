// tolveav.dll carries the project's version as its file and product version.
#include <windows.h>

#include <vector>

#include "hostfixture.h"

namespace tolveav::test {
namespace {

TEST(VersionResource, FileAndProductVersionAreTheProjects) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(LibraryPath().c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<char> data(size);
    ASSERT_TRUE(GetFileVersionInfoA(LibraryPath().c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The root query "\\" gives the VS_FIXEDFILEINFO block.
    ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &length));
    // MAKELONG takes the low word first, so the minor version comes before the major.
    const DWORD high = MAKELONG(TOLVEAV_VERSION_MINOR, TOLVEAV_VERSION_MAJOR);
    const DWORD low = MAKELONG(0, TOLVEAV_VERSION_PATCH);
    EXPECT_EQ(info->dwFileVersionMS, high);
    EXPECT_EQ(info->dwFileVersionLS, low);
    EXPECT_EQ(info->dwProductVersionMS, high);
    EXPECT_EQ(info->dwProductVersionLS, low);
}

}  // namespace
}  // namespace tolveav::test
