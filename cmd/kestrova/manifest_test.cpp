// The manifest built into kestrova.exe, as the system finds it when it
// starts the program: read from the built file's resources, under wine.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// CMake names the program as the build machine sees it; under wine a path
// without a drive is on Z:, the Linux root.
fs::path program() {
  fs::path exe(KESTROVA_EXE);
  if (!exe.has_root_name()) exe = fs::path(L"Z:\\") / exe.relative_path();
  return exe.make_preferred();
}

struct Manifests {
  int count = 0;
  std::string first;  // the text of resource 1
};

BOOL CALLBACK onName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param) {
  auto* found = reinterpret_cast<Manifests*>(param);
  ++found->count;
  if (IS_INTRESOURCE(name) && reinterpret_cast<ULONG_PTR>(name) == 1) {
    HRSRC res = FindResourceW(module, name, type);
    HGLOBAL data = res != nullptr ? LoadResource(module, res) : nullptr;
    if (data != nullptr)
      found->first.assign(static_cast<const char*>(LockResource(data)), SizeofResource(module, res));
  }
  return TRUE;
}

TEST(Manifest, AsksForLongPathsUtf8AndTheUsersOwnRights) {
  HMODULE exe = LoadLibraryExW(program().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << "cannot read " << program().string() << ": error " << GetLastError();
  Manifests found;
  EnumResourceNamesW(exe, MAKEINTRESOURCEW(24), &onName, reinterpret_cast<LONG_PTR>(&found));
  FreeLibrary(exe);

  // A second one (a toolchain's default) would leave the system to choose.
  EXPECT_EQ(found.count, 1);
  const std::string& text = found.first;
  ASSERT_FALSE(text.empty()) << "no manifest as resource 1";
  EXPECT_NE(text.find(">true</longPathAware>"), std::string::npos) << text;
  EXPECT_NE(text.find(">UTF-8</activeCodePage>"), std::string::npos) << text;
  EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos) << text;
  EXPECT_NE(text.find("http://schemas.microsoft.com/SMI/2016/WindowsSettings"), std::string::npos);
  EXPECT_NE(text.find("http://schemas.microsoft.com/SMI/2019/WindowsSettings"), std::string::npos);
}

}  // namespace
