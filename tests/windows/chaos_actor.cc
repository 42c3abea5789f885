// A Win32 writer and reader for the chaos test under Wine: files opened by
// a Windows program with the sharing it asks for are what the mover meets
// on Windows, and Wine enforces sharing only among its own processes.
//
// Reads one command a line from standard input and runs each in a thread
// of its own, so that many files are held at once:
//   <id> hold <milliseconds> <sharing> <path>
//       opens the file for reading, sharing what <sharing> names (r, w, d
//       or - for nothing), and holds it that long;
//   <id> write <milliseconds> <sharing> <path> <source>
//       creates <path> for writing with that sharing and writes <source>
//       into it in four pieces, that long apart, then closes it;
// and answers each with `<id> ok` or `<id> error <code>` once done.
// Paths are UTF-8 and need no quotes: the path is the rest of the line
// (for write, <source> is the last word and contains no blank). Both in
// Windows form (Z:\... for a Linux path).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

CRITICAL_SECTION answerLock;

void answer(const std::string& id, DWORD error) {
  EnterCriticalSection(&answerLock);
  if (error == 0) {
    std::printf("%s ok\n", id.c_str());
  } else {
    std::printf("%s error %lu\n", id.c_str(), static_cast<unsigned long>(error));
  }
  std::fflush(stdout);
  LeaveCriticalSection(&answerLock);
}

std::wstring wide(const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

DWORD sharing(const std::string& letters) {
  DWORD share = 0;
  if (letters.find('r') != std::string::npos) share |= FILE_SHARE_READ;
  if (letters.find('w') != std::string::npos) share |= FILE_SHARE_WRITE;
  if (letters.find('d') != std::string::npos) share |= FILE_SHARE_DELETE;
  return share;
}

struct Command {
  std::string id, verb, share, path, source;
  DWORD milliseconds = 0;
};

DWORD hold(const Command& command) {
  const HANDLE file = CreateFileW(wide(command.path).c_str(), GENERIC_READ, sharing(command.share),
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  Sleep(command.milliseconds);
  CloseHandle(file);
  return 0;
}

DWORD write(const Command& command) {
  std::ifstream in(command.source, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return ERROR_READ_FAULT;
  const HANDLE file = CreateFileW(wide(command.path).c_str(), GENERIC_WRITE, sharing(command.share),
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  const std::size_t piece = data.size() / 4 + 1;
  DWORD error = 0;
  for (std::size_t at = 0; at < data.size() && error == 0; at += piece) {
    const std::size_t size = std::min(piece, data.size() - at);
    DWORD written = 0;
    if (!WriteFile(file, data.data() + at, static_cast<DWORD>(size), &written, nullptr) ||
        written != size) {
      error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
    }
    Sleep(command.milliseconds);
  }
  CloseHandle(file);
  return error;
}

DWORD WINAPI run(void* argument) {
  const Command* command = static_cast<Command*>(argument);
  answer(command->id, command->verb == "hold" ? hold(*command) : write(*command));
  delete command;
  return 0;
}

}  // namespace

int main() {
  InitializeCriticalSection(&answerLock);
  char buffer[8192];
  while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto* command = new Command;
    std::istringstream words(line);
    words >> command->id >> command->verb >> command->milliseconds >> command->share;
    std::getline(words >> std::ws, command->path);
    if (command->verb == "write") {
      const std::size_t blank = command->path.rfind(' ');
      if (blank != std::string::npos) {
        command->source = command->path.substr(blank + 1);
        command->path.resize(blank);
      }
    }
    if (command->path.empty() || (command->verb != "hold" && command->verb != "write") ||
        (command->verb == "write" && command->source.empty())) {
      answer(command->id, ERROR_BAD_ARGUMENTS);
      delete command;
      continue;
    }
    const HANDLE thread = CreateThread(nullptr, 0, run, command, 0, nullptr);
    if (thread == nullptr) {
      answer(command->id, GetLastError());
      delete command;
    } else {
      CloseHandle(thread);
    }
  }
  // Standard input closed: every hold still running ends with the process.
  return 0;
}
