// The version an administrator reads off spoolpacer.exe (Explorer,
// PowerShell's VersionInfo), read here as they read it: through the
// version API, from the built program.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace spoolpacer {
namespace {

// The built program, by the Linux path the build gives: Wine's Z: drive.
std::wstring builtProgram() {
  std::wstring path = L"Z:";
  for (const char c : std::string(SPOOLPACER_EXE)) path.push_back(c == '/' ? L'\\' : c);
  return path;
}

std::wstring versionString(const std::vector<char>& info, const wchar_t* name) {
  wchar_t* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) ||
      value == nullptr) {
    return {};
  }
  return std::wstring(value, length > 0 ? length - 1 : 0);
}

TEST(VersionTest, TheProgramSaysWhichBuildItIs) {
  const std::wstring program = builtProgram();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));

  const std::string text = SPOOLPACER_TEST_VERSION;
  const std::wstring expected(text.begin(), text.end());
  EXPECT_EQ(versionString(info, L"FileVersion"), expected);
  EXPECT_EQ(versionString(info, L"ProductVersion"), expected);
  EXPECT_EQ(versionString(info, L"ProductName"), L"Spoolpacer");
  EXPECT_EQ(versionString(info, L"OriginalFilename"), L"spoolpacer.exe");
  EXPECT_EQ(versionString(info, L"LegalCopyright"),
            L"Copyright (c) 2026 the Spoolpacer authors (MIT License)");

  // The numbers Windows compares: 1.0.<build>.0, the build unnumbered: 0,
  // and then marked a private build.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  const std::string build =
      text.substr(4, text.find('-') == std::string::npos ? std::string::npos : text.find('-') - 4);
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 1u);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), 0u);
  EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), std::stoul(build));
  EXPECT_EQ((fixed->dwFileFlags & VS_FF_PRIVATEBUILD) != 0,
            text.find("-unnumbered") != std::string::npos);
}

}  // namespace
}  // namespace spoolpacer
