#include "platform/windows_text.h"

#include <windows.h>

#include <iostream>
#include <streambuf>
#include <string>

namespace spoolpacer::platform {

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

void narrowInto(std::wstring_view text, std::string& result) {
  if (text.empty()) {
    result.clear();
    return;
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  result.resize(static_cast<std::size_t>(size));
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                      nullptr, nullptr);
}

std::string narrow(std::wstring_view text) {
  std::string result;
  narrowInto(text, result);
  return result;
}

namespace {

// Writes the program's UTF-8 lines to a console as the console's own
// Unicode text, so that names show as Explorer shows them whatever code
// page the console is set to. Redirected output stays UTF-8 bytes. (Under
// Wine the tests' output is always redirected, so this is not exercised
// there.)
class ConsoleBuffer : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console(console) {}

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    pending.push_back(static_cast<char>(c));
    if (c == '\n') writeOut();
    return c;
  }
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    pending.append(text, static_cast<std::size_t>(size));
    if (pending.find('\n') != std::string::npos) writeOut();
    return size;
  }
  int sync() override {
    writeOut();
    return 0;
  }

 private:
  // Writes what is pending up to the last whole UTF-8 character.
  void writeOut() {
    std::size_t end = pending.size();
    std::size_t start = end;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(pending[start - 1]) & 0xC0) == 0x80) {
      --start;
    }
    if (start > 0) {
      const auto lead = static_cast<unsigned char>(pending[start - 1]);
      const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (end - (start - 1) < length) end = start - 1;  // the rest comes later
    }
    const std::wstring text = wide(std::string_view(pending).substr(0, end));
    DWORD written = 0;
    if (!text.empty()) {
      WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    pending.erase(0, end);
  }

  HANDLE console;
  std::string pending;
};

// Kept for the life of the process: the streams flush at exit, after
// every other static is gone.
const bool kConsoleIsUnicode = [] {
  DWORD mode = 0;
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (GetConsoleMode(output, &mode)) std::cout.rdbuf(new ConsoleBuffer(output));
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (GetConsoleMode(error, &mode)) std::cerr.rdbuf(new ConsoleBuffer(error));
  return true;
}();

}  // namespace

}  // namespace spoolpacer::platform
