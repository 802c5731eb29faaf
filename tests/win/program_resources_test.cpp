// The resources the Windows programs are linked with, read from the built
// .exe files as Windows reads them: the application manifest (common
// controls 6 for the current look, no elevation asked for) and the version
// information Explorer shows.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A path of the build machine as Wine's Windows side sees it (drive Z: is
// the root of the Linux file system).
std::wstring WindowsPath(const std::string& path) {
  // "/out/a.exe" becomes "Z:\out\a.exe"; a relative path gets no drive, only its slashes turned.
  // Characters are converted one by one, so the path has to be ASCII.
  std::wstring converted = path.rfind('/', 0) == 0 ? L"Z:" : L"";
  for (char c : path) converted += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return converted;
}

// `name` becomes the suffix of the test's name, so it may hold only letters, digits and
// underscores; `file_name` is the OriginalFilename expected in the version information.
struct Program {
  const char* name;  // the test's
  const char* path;
  const char* file_name;
};

class ProgramResourcesTest : public ::testing::TestWithParam<Program> {};

TEST_P(ProgramResourcesTest, ManifestAsksForCommonControls6NoElevationAndPerMonitorDpi) {
  const std::wstring path = WindowsPath(GetParam().path);
  // Loaded as data, the program is mapped for its resources only: none of its code runs and its
  // imports are not resolved.
  HMODULE program = ::LoadLibraryExW(path.c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(program, nullptr) << "cannot load " << GetParam().path << " (" << ::GetLastError()
                              << ")";
  // The first number is the resource's name, the second its type; together they select the
  // application manifest.
  HRSRC found = ::FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no application manifest";
  const DWORD size = ::SizeofResource(program, found);
  const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(program, found)));
  ASSERT_NE(bytes, nullptr);
  // Copied before FreeLibrary, because `bytes` points into the mapped module. The length comes
  // from SizeofResource, as resource data need not end in a null.
  const std::string manifest(bytes, size);
  ::FreeLibrary(program);
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
            std::string::npos);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(manifest.find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos);
  // The application icon, with the sizes Explorer and the task bar use.
  HMODULE again = ::LoadLibraryExW(path.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(again, nullptr);
  for (int size : {16, 32, 48, 256}) {
    HANDLE icon = ::LoadImageW(again, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0);
    EXPECT_NE(icon, nullptr) << "no icon of " << size << " px";
    // Loaded without LR_SHARED, so the icon belongs to the test, which must destroy it.
    if (icon != nullptr) ::DestroyIcon(static_cast<HICON>(icon));
  }
  ::FreeLibrary(again);
}

TEST_P(ProgramResourcesTest, VersionInformationNamesTheProgramAndItsVersion) {
  const std::wstring path = WindowsPath(GetParam().path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information (" << ::GetLastError() << ")";
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  // VerQueryValueW copies nothing: `fixed` will point into `info`, which has to outlive it.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // MAKELONG takes the low word first, so the major version lands in the high word: 2.3 gives
  // 0x00020003.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(KV_PROJECT_VERSION_MINOR, KV_PROJECT_VERSION_MAJOR));
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, KV_PROJECT_VERSION_PATCH));

  auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT chars = 0;
    // The eight hex digits name the language and code page of the string table. They must match
    // the table in the linked resource, or each text comes back as "(none)".
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &chars) ||
        value == nullptr)
      return std::string("(none)");
    // With length -1 the count includes the terminator: "1.2.3" needs 6 bytes, and the resize
    // below cuts the string to 5. The max keeps that resize from going below zero when the
    // conversion returns 0.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(std::max(bytes, 1)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, value, -1, narrow.data(), bytes, nullptr, nullptr);
    narrow.resize(narrow.size() - 1);
    return narrow;
  };
  EXPECT_EQ(text(L"ProductVersion"), KV_PROJECT_VERSION);
  EXPECT_EQ(text(L"FileVersion"), KV_PROJECT_VERSION);
  EXPECT_EQ(text(L"CompanyName"), KV_COMPANY);
  EXPECT_EQ(text(L"ProductName"), KV_PRODUCT);
  EXPECT_EQ(text(L"LegalCopyright"), KV_COPYRIGHT);
  EXPECT_EQ(text(L"OriginalFilename"), GetParam().file_name);
}

// The last argument names each instance after Program::name, so a failure shows "sim" or "update"
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramResourcesTest,
                         ::testing::Values(Program{"sim", KV_SIM_EXE, "kvr7-sim.exe"},
                                           Program{"update", KV_UPDATE_EXE, "kvr7-update.exe"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
