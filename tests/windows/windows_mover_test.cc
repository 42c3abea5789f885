// The mover on Windows, in-process: the backslash separator, the lock on
// the input directory by Windows' sharing rules, and a file that another
// program still holds open.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/driver.h"
#include "forwarding_file_system.h"
#include "mover_fixture.h"
#include "platform/platform.h"
#include "platform/test_overrides.h"
#include "spool/spool_errors.h"
#include "spool/spool_mover.h"
#include "spool/temporary.h"
#include "test_support.h"

namespace spoolpacer {
namespace {

using testing::listDirectory;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// `path` (UTF-8, either separator) in the long form, in which every name
// means a file: the form the mover itself uses.
std::wstring longPath(const std::string& path) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), size);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';  // the long form takes no other separator
  }
  return L"\\\\?\\" + wide;
}

// A file written through the long form, as a Win32 writer can make names
// the classic calls cannot, dated ten minutes back.
void writeDated(const std::string& path, const std::string& contents) {
  const HANDLE file = CreateFileW(longPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  ASSERT_TRUE(
      WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr));
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER time{};
  time.LowPart = now.dwLowDateTime;
  time.HighPart = now.dwHighDateTime;
  time.QuadPart -= 600ULL * 10'000'000ULL;
  const FILETIME old{time.LowPart, time.HighPart};
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &old));
  CloseHandle(file);
}

// The entries of the access control list that `path` holds now, as text.
std::string accessOf(const std::string& path) {
  const HANDLE file = CreateFileW(longPath(path).c_str(), READ_CONTROL, 7, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "cannot open " + path;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, nullptr, nullptr, &descriptor);
  CloseHandle(file);
  if (read != ERROR_SUCCESS) return "cannot read the access of " + path;
  LPSTR text = nullptr;
  std::string result = "cannot show the access of " + path;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    result = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return result;
}

// The short (8.3) name the file system gave the file at `path`, or "" where
// it gave none.
std::string shortNameOf(const std::string& path) {
  wchar_t buffer[MAX_PATH];
  const DWORD size = GetShortPathNameW(longPath(path).c_str(), buffer, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return {};
  const std::wstring whole(buffer, size);
  const std::wstring name = whole.substr(whole.find_last_of(L'\\') + 1);
  return std::string(name.begin(), name.end());  // short names are ASCII
}

class WindowsMoverTest : public testing::MoverFixture {
 protected:
  void addPair(const std::string& header, const std::string& body, const std::string& text) {
    writeFile(in / body, "body of " + header);
    writeFile(in / header, text);
    testing::setAge(in / header, 600);
    testing::setAge(in / body, 600);
  }
};

TEST_F(WindowsMoverTest, MovesBothPairKindsThroughBackslashPaths) {
  addPair("a.hdr", "a.eml", "From: a\r\ndecludeWt: 1\r\nTo: b\r\n");
  addPair("Q7.smd", "d7.smd", "decludeWt: kept\r\n");
  EXPECT_EQ(destinationFor("C:\\spool\\out", "C:\\spool\\in\\a.hdr"), "C:\\spool\\out\\a.hdr");
  SpoolMover mover(options);
  EXPECT_EQ(cycle(mover), std::make_pair(std::string("Queue: 2 Processed: 2\n"), std::string()));
  EXPECT_EQ(readFile(out / "a.hdr"), "From: a\r\nTo: b\r\n");
  EXPECT_EQ(readFile(out / "a.eml"), "body of a.hdr");
  EXPECT_EQ(readFile(out / "Q7.smd"), "decludeWt: kept\r\n");
  EXPECT_TRUE(listDirectory(in.path()).empty());
}

TEST_F(WindowsMoverTest, FileStillOpenForWritingIsSkippedUntilClosed) {
  addPair("a.hdr", "a.eml", "h\r\n");
  addPair("b.hdr", "b.eml", "h\r\n");
  auto writer = std::make_unique<std::ofstream>(in / "a.eml", std::ios::app);
  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  EXPECT_EQ(status, "Queue: 2 Processed: 1\n");
  EXPECT_NE(warnings.find("Warning: skipped message " + in.path() + "\\a.hdr: Cannot read " +
                          in.path() + "\\a.eml: "),
            std::string::npos)
      << warnings;
  writer.reset();
  EXPECT_EQ(cycle(mover).first, "Queue: 1 Processed: 1\n");
  EXPECT_EQ(listDirectory(out.path()),
            (std::vector<std::string>{"a.eml", "a.hdr", "b.eml", "b.hdr"}));
}

TEST_F(WindowsMoverTest, OneMoverPerInputAndNeverOntoItself) {
  addPair("a.hdr", "a.eml", "h\r\n");
  auto first = std::make_unique<SpoolMover>(options);
  first->scan();
  Options second = options;
  second.inputDirectory = in.path() + "\\.";
  SpoolMover other(second);
  try {
    other.scan();
    ADD_FAILURE() << "a second mover was let in";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Input directory is in use by another spoolpacer: " + second.inputDirectory);
  }
  first.reset();

  Options same = options;
  same.outputDirectory = in.path() + "\\";
  SpoolMover onto(same);
  try {
    onto.scan();
    ADD_FAILURE() << "moved onto itself";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Input and output directory are the same: " + same.outputDirectory);
  }
  EXPECT_EQ(listDirectory(in.path()), (std::vector<std::string>{"a.eml", "a.hdr"}));
}

// A scanner or backup agent holding the mover's lock files open, with any
// sharing that lets others read, refuses no mover: the locks are
// byte-range locks, which only another mover takes.
TEST_F(WindowsMoverTest, ProgramsHoldingTheLockFilesStopNothing) {
  addPair("a.hdr", "a.eml", "h\r\n");
  ASSERT_EQ(cycle().first, "Queue: 1 Processed: 1\n");  // both keepings made
  const std::string keeping = ".spoolpacer-keep-" + platform::accountTag();
  const std::string inputLock = in / keeping + "\\input.lock";
  const std::string publishingLock = out / keeping + "\\publishing.lock";
  const DWORD sharings[] = {FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
  int n = 0;
  for (const DWORD sharing : sharings) {
    const std::string stem = "m" + std::to_string(n++);
    addPair(stem + ".hdr", stem + ".eml", "h\r\n");
    std::vector<HANDLE> held;
    for (const std::string& lock : {inputLock, publishingLock}) {
      held.push_back(CreateFileW(longPath(lock).c_str(), GENERIC_READ, sharing, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
      ASSERT_NE(held.back(), INVALID_HANDLE_VALUE) << lock;
    }
    EXPECT_EQ(cycle(), std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()))
        << sharing;
    EXPECT_EQ(readFile(out / (stem + ".eml")), "body of " + stem + ".hdr");
    for (const HANDLE handle : held) CloseHandle(handle);
  }
}

// On one volume the body is the source file itself under its new name.
TEST_F(WindowsMoverTest, BodyOnTheSameVolumeGetsASecondName) {
  addPair("a.hdr", "a.eml", "h\r\n");
  platform::FileInfo before;
  ASSERT_FALSE(platform::fileSystem().status(in / "a.eml", false, before));
  SpoolMover mover(options);
  EXPECT_EQ(cycle(mover), std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()));
  platform::FileInfo body;
  ASSERT_FALSE(platform::fileSystem().status(out / "a.eml", false, body));
  EXPECT_TRUE(body.sameFileAs(before));
  EXPECT_EQ(body.links, 1u);
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"a.eml", "a.hdr"}));
  // Where the two folders pass on the same access, as here, the body has
  // what a new file there would have.
  writeFile(out / "fresh", "");
  EXPECT_EQ(accessOf(out / "a.eml"), accessOf(out / "fresh"));
  EXPECT_EQ(readFile(out / "a.eml"), "body of a.hdr");
}

// What the runtime makes of i="C:\Mail In\" o=out: the backslash escapes
// the quote, and the folder runs on into the next argument. The error's
// text is as ever; the hint is a line of its own.
TEST(WindowsCommandLineTest, AQuoteEscapedByTheFoldersLastBackslashIsExplained) {
  const char* argv[] = {"spoolpacer", "i=C:\\Mail In\" o=out"};
  const std::string hint =
      "A quoted folder that ends in a backslash escapes its closing quote: end it without the "
      "backslash, as in i=\"C:\\Mail In\", or double it, as in i=\"C:\\Mail In\\\\\".";
  {
    testing::CapturedStream out(std::cout);
    try {
      Options(2, argv);
      ADD_FAILURE() << "accepted";
    } catch (const CommandLineError& error) {
      EXPECT_EQ(std::string(error.what()), "Bad Command Line");
      EXPECT_EQ(error.hint(), hint);
    }
  }
  testing::CapturedStream out(std::cout);
  testing::CapturedStream err(std::cerr);
  EXPECT_EQ(runProgram(2, argv, 0), 1);
  EXPECT_EQ(err.text(), "Bad Command Line\n" + hint);
}

// Every spelling of a folder reaches it the same way in every use: the
// long form takes only backslashes, and names are appended to it; a
// classic name loses its trailing dots and blanks wherever the system
// makes it full.
TEST(WindowsCommandLineTest, FoldersAreSpelledAsEveryUseReachesThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"D:\\Mail\\in", "D:\\Mail\\in"},
      {"D:\\Mail\\in\\", "D:\\Mail\\in"},
      {"D:/Mail/in/", "D:/Mail/in"},
      {"D:\\Mail\\out.", "D:\\Mail\\out"},
      {"D:\\Mail\\out. .", "D:\\Mail\\out"},
      {"out.", "out"},
      {"..", ".."},
      {"D:\\Mail\\..", "D:\\Mail\\.."},
      {"C:\\", "C:\\"},
      {"\\", "\\"},
      {"\\\\?\\C:\\Mail\\in\\", "\\\\?\\C:\\Mail\\in"},
      {"\\\\?\\C:/Mail/in", "\\\\?\\C:\\Mail\\in"},
      {"\\\\?\\C:\\Mail\\out.", "\\\\?\\C:\\Mail\\out."},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
  };
  for (const auto& [given, used] : cases) EXPECT_EQ(platform::folderAsUsed(given), used) << given;
  const char* argv[] = {"spoolpacer", "i=D:\\in\\", "o=\\\\?\\D:/out/"};
  const Options options(3, argv);
  EXPECT_EQ(options.inputDirectory, "D:\\in");
  EXPECT_EQ(options.outputDirectory, "\\\\?\\D:\\out");
}

// A source that could be published but not then deleted would be
// published again after every restart: it is skipped, saying why, and the
// rest move.
TEST_F(WindowsMoverTest, SourcesThatCouldNotBeDeletedAreSkippedSayingWhy) {
  addPair("ro.hdr", "ro.eml", "h\r\n");
  addPair("held.hdr", "held.eml", "h\r\n");
  addPair("ok.hdr", "ok.eml", "h\r\n");
  ASSERT_TRUE(SetFileAttributesA((in / "ro.eml").c_str(), FILE_ATTRIBUTE_READONLY));
  // What scanners and backup agents do: read, sharing reading only.
  const HANDLE scanner = CreateFileA((in / "held.eml").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  CloseHandle(scanner);
  EXPECT_EQ(status, "Queue: 3 Processed: 1\n");
  EXPECT_NE(warnings.find("\\ro.eml: File is read-only"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("\\held.eml: File is in use by another program"), std::string::npos)
      << warnings;
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"ok.eml", "ok.hdr"}));
  ASSERT_TRUE(SetFileAttributesA((in / "ro.eml").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(cycle(mover).first, "Queue: 2 Processed: 2\n");
}

// An older pair in the output is its consumer's until taken, whether the
// consumer holds it open without sharing deletion or sharing everything: a
// new message of its name waits, and replaces nothing. Once the consumer
// has taken the older pair, the new one follows.
TEST_F(WindowsMoverTest, AnOlderPairIsWaitedForNeverReplaced) {
  for (const DWORD sharing :
       {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
    SCOPED_TRACE(sharing);
    writeFile(out / "a.eml", "old body");
    writeFile(out / "a.hdr", "old header");
    addPair("a.hdr", "a.eml", "new header\r\n");
    const HANDLE consumer = CreateFileA((out / "a.hdr").c_str(), GENERIC_READ, sharing, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(consumer, INVALID_HANDLE_VALUE);
    SpoolMover mover(options);
    const auto [status, warnings] = cycle(mover);
    CloseHandle(consumer);
    EXPECT_EQ(status, "Queue: 1 Processed: 0\n");
    EXPECT_NE(warnings.find("message " + in.path() +
                            "\\a.hdr waits: the output still holds an "
                            "earlier " +
                            out.path() + "\\a.eml"),
              std::string::npos)
        << warnings;
    EXPECT_EQ(readFile(out / "a.eml"), "old body");
    EXPECT_EQ(readFile(out / "a.hdr"), "old header");
    ASSERT_TRUE(DeleteFileW(longPath(out / "a.hdr").c_str()));
    ASSERT_TRUE(DeleteFileW(longPath(out / "a.eml").c_str()));
    EXPECT_EQ(cycle(mover).first, "Queue: 1 Processed: 1\n");
    EXPECT_EQ(readFile(out / "a.eml"), "body of a.hdr");
    EXPECT_EQ(readFile(out / "a.hdr"), "new header\r\n");
    sweepLeftoverTemporaries(out.path());
    EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"a.eml", "a.hdr"}));
    ASSERT_TRUE(DeleteFileW(longPath(out / "a.hdr").c_str()));
    ASSERT_TRUE(DeleteFileW(longPath(out / "a.eml").c_str()));
  }
}

// A move cut short between the take's two renames (here: the header
// cannot be taken, nor the body put back) leaves the body kept and the
// header in the input. A writer then replaces the header: the body does not
// go back beside it (which would send the new header with the old body),
// but stays kept with a warning naming both, and the queue report lists it.
// Beside its own header, unchanged, it goes back and moves.
TEST_F(WindowsMoverTest, AKeptBodyGoesBackOnlyBesideItsOwnHeader) {
  struct CutBetweenTheRenames : testing::ForwardingFileSystem {
    std::error_code moveOpen(FileHandle file, const std::string& from,
                             const std::string& to) override {
      if (from.ends_with(".hdr")) return std::make_error_code(std::errc::io_error);
      return real.moveOpen(file, from, to);
    }
    std::error_code moveIfSame(const std::string& from, const FileInfo& expected,
                               const std::string& to) override {
      if (from.ends_with(".eml")) return std::make_error_code(std::errc::io_error);
      return real.moveIfSame(from, expected, to);
    }
  };
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "the header replaced" : "the header as it was");
    addPair("Y.hdr", "Y.eml", "Subject: OLD Y header\r\n");
    SpoolMover mover(options);
    {
      CutBetweenTheRenames cut;
      EXPECT_EQ(cycle(mover).first, "Queue: 1 Processed: 0\n");
    }
    ASSERT_FALSE(testing::exists(in / "Y.eml")) << "the body was not kept";
    if (replaced) {
      writeFile(in / "Y.hdr.new", "Subject: NEW Y header\r\n");
      testing::setAge(in / "Y.hdr.new", 600);
      ASSERT_TRUE(MoveFileExW(longPath(in / "Y.hdr.new").c_str(), longPath(in / "Y.hdr").c_str(),
                              MOVEFILE_REPLACE_EXISTING));
    }
    const auto [status, warnings] = cycle(mover);
    if (!replaced) {
      EXPECT_EQ(status, "Queue: 1 Processed: 1\n") << warnings;
      EXPECT_EQ(readFile(out / "Y.hdr"), "Subject: OLD Y header\r\n");
      EXPECT_EQ(readFile(out / "Y.eml"), "body of Y.hdr");
      // Taken by the consumer.
      ASSERT_TRUE(DeleteFileW(longPath(out / "Y.hdr").c_str()));
      ASSERT_TRUE(DeleteFileW(longPath(out / "Y.eml").c_str()));
      continue;
    }
    EXPECT_NE(warnings.find("stays kept: " + in.path() +
                            "\\Y.hdr is not the header it was "
                            "taken with"),
              std::string::npos)
        << warnings;
    EXPECT_FALSE(testing::exists(out / "Y.eml")) << "the old body sent with the new header";
    EXPECT_FALSE(testing::exists(in / "Y.eml")) << "put back beside the new header";
    const std::string input = "i=" + in.path();
    const std::string output = "o=" + out.path();
    const char* argv[] = {"spoolpacer", "--queue", input.c_str(), output.c_str(), "d=0"};
    testing::CapturedStream text(std::cout);
    EXPECT_EQ(runProgram(5, argv, 0), 1);
    EXPECT_NE(text.text().find("kept apart from a header not its own"), std::string::npos)
        << text.text();
  }
}

// A consumer that opens a body as soon as its header appears, sharing
// only reading, is never refused it: the mover holds nothing on the body
// by then that writes or deletes.
TEST_F(WindowsMoverTest, AConsumerOpeningTheBodyAsItsHeaderAppearsIsNotRefused) {
  struct Consumer : testing::ForwardingFileSystem {
    std::string body;
    int tries = 0;
    int refused = 0;
    std::error_code rename(FileHandle file, const std::string& from,
                           const std::string& to) override {
      const std::error_code error = real.rename(file, from, to);
      if (!error && to.ends_with(".hdr")) {
        ++tries;
        const HANDLE opened = CreateFileA(body.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
          ++refused;
        } else {
          CloseHandle(opened);
        }
      }
      return error;
    }
  };
  for (const bool linked : {true, false}) {
    addPair("a.hdr", "a.eml", "h\r\n");
    struct NoLinks : Consumer {
      std::error_code link(FileHandle, const std::string&, const std::string&) override {
        return std::make_error_code(std::errc::not_supported);
      }
    };
    std::unique_ptr<Consumer> consumer =
        linked ? std::make_unique<Consumer>() : std::make_unique<NoLinks>();
    consumer->body = out / "a.eml";
    SpoolMover mover(options);
    EXPECT_EQ(cycle(mover).first, "Queue: 1 Processed: 1\n") << linked;
    EXPECT_EQ(consumer->tries, 1) << linked;
    EXPECT_EQ(consumer->refused, 0) << (linked ? "linked" : "copied");
    consumer.reset();
    DeleteFileA((out / "a.eml").c_str());
    DeleteFileA((out / "a.hdr").c_str());
  }
}

// A consumer that opens each body as its header appears and holds it, not
// sharing its deletion, stops nothing and gets nothing twice. On one volume
// the published body is the very file the mover kept, and sharing rules
// belong to the file: its kept name cannot go while the consumer holds it,
// so it stays in the mover's keeping, with one warning at most, and goes
// once the consumer lets go. Copied, there is nothing to wait for.
TEST_F(WindowsMoverTest, AConsumerHoldingAPublishedBodyStopsNothing) {
  struct HoldingConsumer : testing::ForwardingFileSystem {
    std::string out;
    bool linked = true;
    std::vector<HANDLE> held;
    ~HoldingConsumer() override {
      for (const HANDLE handle : held) CloseHandle(handle);
    }
    std::error_code link(FileHandle file, const std::string& path,
                         const std::string& newPath) override {
      if (!linked) return std::make_error_code(std::errc::not_supported);
      return real.link(file, path, newPath);
    }
    std::error_code rename(FileHandle file, const std::string& from,
                           const std::string& to) override {
      const std::error_code error = real.rename(file, from, to);
      if (!error && to.ends_with(".hdr")) {
        const std::string body = to.substr(0, to.size() - 4) + ".eml";
        const HANDLE opened = CreateFileW(longPath(body).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (opened != INVALID_HANDLE_VALUE) held.push_back(opened);
      }
      return error;
    }
  };
  for (const bool linked : {true, false}) {
    for (const char* stem : {"m1", "m2", "m3"}) {
      addPair(std::string(stem) + ".hdr", std::string(stem) + ".eml", "h\r\n");
    }
    SpoolMover mover(options);
    {
      HoldingConsumer consumer;
      consumer.out = out.path();
      consumer.linked = linked;
      const auto [status, warnings] = cycle(mover);
      EXPECT_EQ(status, "Queue: 3 Processed: 3\n") << linked;
      EXPECT_EQ(warnings, "") << linked;
      EXPECT_EQ(consumer.held.size(), 3u) << linked;
      // The next cycle, the consumer still holding them: nothing again,
      // and a warning for what cannot go yet, where something cannot.
      const auto [again, said] = cycle(mover);
      EXPECT_EQ(again, "Queue: 0, none eligible.\n") << linked;
      EXPECT_EQ(said.empty(), !linked) << said;
      EXPECT_EQ(cycle(mover).second, "") << "said once: " << linked;
      EXPECT_EQ(listDirectory(in.path()).empty(), !linked) << "kept while held: " << linked;
      for (const char* stem : {"m1", "m2", "m3"}) {
        EXPECT_EQ(readFile(out / (std::string(stem) + ".eml")),
                  "body of " + std::string(stem) + ".hdr");
      }
    }
    // Let go: what was kept goes at the next cycle.
    EXPECT_EQ(cycle(mover).first, "Queue: 0, none eligible.\n") << linked;
    EXPECT_TRUE(listDirectory(in.path()).empty()) << "nothing kept but the lock: " << linked;
    for (const std::string& name : listDirectory(out.path()))
      DeleteFileW(longPath(out / name).c_str());
  }
}

// Whatever stands under the keeping's name in a spool (a file, one held open
// by a reader that shares nothing, a read-only one) is never used or
// removed and stops nothing: the mover makes another keeping beside it.
TEST_F(WindowsMoverTest, PlantedKeepingsAreNeverUsedNorRemoved) {
  const std::string name = ".spoolpacer-keep-" + platform::accountTag();
  for (const int kind : {0, 1, 2}) {
    TempDir input;
    TempDir output;
    Options o = options;
    o.inputDirectory = input.path();
    o.outputDirectory = output.path();
    for (const TempDir* spool : {&input, &output}) writeFile(*spool / name, "planted");
    if (kind == 2) {
      for (const TempDir* spool : {&input, &output}) {
        SetFileAttributesW(longPath(*spool / name).c_str(), FILE_ATTRIBUTE_READONLY);
      }
    }
    HANDLE held = INVALID_HANDLE_VALUE;
    if (kind == 1) {
      held = CreateFileW(longPath(input / name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    }
    writeDated(input / "a.eml", "body of a");
    writeDated(input / "a.hdr", "h\r\n");
    SpoolMover mover(o);
    EXPECT_EQ(cycle(mover), std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()))
        << kind;
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_EQ(readFile(output / "a.eml"), "body of a") << kind;
    for (const TempDir* spool : {&input, &output}) {
      SetFileAttributesW(longPath(*spool / name).c_str(), FILE_ATTRIBUTE_NORMAL);
      EXPECT_EQ(readFile(*spool / name), "planted") << kind;
    }
  }
}

// Wine, which some of Windows' rules are not kept by.
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// While a mover runs, nobody renames its keepings away (a writer of a spool
// that everyone may change, say): Windows refuses it, and the mover's paths
// keep leading to them. Wine renames a folder whoever holds it; there the
// mover finds its keeping again by what it is, and mail still moves.
TEST_F(WindowsMoverTest, AKeepingIsNotRenamedWhileAMoverHoldsIt) {
  const std::string name = ".spoolpacer-keep-" + platform::accountTag();
  addPair("a.hdr", "a.eml", "h\r\n");
  {
    SpoolMover mover(options);
    ASSERT_EQ(cycle(mover).first, "Queue: 1 Processed: 1\n");
    for (const TempDir* spool : {&in, &out}) {
      const bool renamed =
          MoveFileExW(longPath(*spool / name).c_str(), longPath(*spool / "renamed").c_str(), 0);
      if (underWine()) {
        std::cout << "Wine " << (renamed ? "renamed" : "refused to rename")
                  << " a keeping the mover holds\n";
        continue;
      }
      EXPECT_FALSE(renamed) << *spool / name;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << *spool / name;
    }
    addPair("b.hdr", "b.eml", "h\r\n");
    EXPECT_EQ(cycle(mover), std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()));
  }
  EXPECT_EQ(readFile(out / "b.eml"), "body of b.hdr");
  for (const TempDir* spool : {&in, &out}) {
    for (const std::string& entry : listDirectory(spool->path())) {
      EXPECT_TRUE(entry == "renamed" || entry == name || entry.ends_with(".eml") ||
                  entry.ends_with(".hdr"))
          << entry;
    }
    // Let go of, it is anyone's to rename again.
    const std::string now = testing::exists(*spool / name) ? name : "renamed";
    EXPECT_TRUE(MoveFileExW(longPath(*spool / now).c_str(), longPath(*spool / "again").c_str(), 0));
  }
}

// The input's lock file cannot be deleted or renamed while a mover holds
// it, so no second mover can lock a new one under its name; where it could
// be all the same (Wine), the mover that held it moves nothing more.
TEST_F(WindowsMoverTest, TheInputLockStaysWhileAMoverHoldsIt) {
  const std::string lock = in / (".spoolpacer-keep-" + platform::accountTag()) + "\\input.lock";
  addPair("a.hdr", "a.eml", "h\r\n");
  SpoolMover mover(options);
  mover.scan();
  const bool removed = DeleteFileW(longPath(lock).c_str()) != 0;
  const bool renamed =
      !removed && MoveFileExW(longPath(lock).c_str(), longPath(lock + ".old").c_str(), 0) != 0;
  if (underWine()) {
    std::cout << "Wine "
              << (removed   ? "removed"
                  : renamed ? "renamed"
                            : "kept")
              << " the input lock a mover holds\n";
  } else {
    EXPECT_FALSE(removed);
    EXPECT_FALSE(renamed);
  }
  if (removed || renamed) {
    testing::CapturedStream status(std::cout);
    EXPECT_THROW(mover.processQueue(), InputInUse);
    EXPECT_TRUE(testing::exists(in / "a.hdr"));
  } else {
    EXPECT_EQ(cycle(mover), std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()));
  }
}

// The Restart Manager names the programs that hold a file open: the
// mover names what holds its input's lock when that is no mover. (Wine's
// Restart Manager names nobody: there the test says what it saw.)
TEST_F(WindowsMoverTest, TheProgramsHoldingAFileAreNamed) {
  const std::string path = in / "held";
  writeFile(path, "");
  const HANDLE held = CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::vector<platform::ProgramHolding> holders = platform::programsHolding(path);
  CloseHandle(held);
  bool self = false;
  for (const platform::ProgramHolding& holder : holders) {
    self = self || holder.pid == GetCurrentProcessId();
  }
  if (underWine()) {
    std::cout << "Wine's Restart Manager named " << holders.size() << " holders\n";
  } else {
    EXPECT_TRUE(self) << holders.size() << " holders named";
  }
}

// Names Windows keeps for devices (CON, NUL, AUX, COM1, LPT1, CONIN$) are files
// like any other in a spool: each pair moves under its own name, and none
// stops the others.
TEST_F(WindowsMoverTest, ReservedDeviceNamesAreFilesLikeAnyOther) {
  const std::vector<std::string> names = {"CON", "NUL", "AUX", "COM1", "LPT1", "CONIN$"};
  for (const std::string& name : names) {
    writeDated(in / (name + ".hdr"), "To: " + name + "\r\n");
    writeDated(in / (name + ".eml"), "body of " + name);
  }
  addPair("ok.hdr", "ok.eml", "h\r\n");
  SpoolMover mover(options);
  EXPECT_EQ(cycle(mover), std::make_pair(std::string("Queue: 7 Processed: 7\n"), std::string()));
  for (const std::string& name : names) {
    for (const std::string& file : {name + ".hdr", name + ".eml"}) {
      EXPECT_NE(GetFileAttributesW(longPath(out / file).c_str()), INVALID_FILE_ATTRIBUTES) << file;
      EXPECT_EQ(GetFileAttributesW(longPath(in / file).c_str()), INVALID_FILE_ATTRIBUTES) << file;
      // Removed here, in the long form: the scratch directory's clean-up
      // names files the classic way, where these are devices.
      DeleteFileW(longPath(out / file).c_str());
    }
  }
}

// Every name goes through byte for byte, characters outside the Basic
// Multilingual Plane (surrogate pairs in UTF-16) included.
TEST_F(WindowsMoverTest, NamesOutsideTheBasicPlaneKeepEveryCharacter) {
  const std::vector<std::string> stems = {
      "a\xF0\x9F\x93\xA7"
      "b",
      "\xF0\x9F\x93\xA7"};
  for (const std::string& stem : stems) {
    writeDated(in / (stem + ".hdr"), "To: x\r\n");
    writeDated(in / (stem + ".eml"), "body");
  }
  SpoolMover mover(options);
  EXPECT_EQ(cycle(mover), std::make_pair(std::string("Queue: 2 Processed: 2\n"), std::string()));
  for (const std::string& stem : stems) {
    for (const std::string& file : {stem + ".hdr", stem + ".eml"}) {
      EXPECT_NE(GetFileAttributesW(longPath(out / file).c_str()), INVALID_FILE_ATTRIBUTES)
          << "not published under its own name";
    }
  }
  EXPECT_EQ(GetFileAttributesW(longPath(out / "ab.hdr").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(longPath(out / ".hdr").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A writer's temporary shares nothing while it is open, so a sweeper on
// this machine or across a share cannot delete it; once closed, it goes.
TEST_F(WindowsMoverTest, SweepTakesOnlyTemporariesTheirWritersLetGo) {
  platform::FileHandle held = platform::kNoFile;
  ASSERT_FALSE(platform::fileSystem().createExclusive(out / ".spoolpacer-a-1.tmp", held));
  writeFile(out / ".spoolpacer-b-1.tmp", "a crashed mover's");
  sweepLeftoverTemporaries(out.path());
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{".spoolpacer-a-1.tmp"}));
  ASSERT_FALSE(platform::fileSystem().close(held));
  sweepLeftoverTemporaries(out.path());
  EXPECT_TRUE(listDirectory(out.path()).empty());
}

// Readers of the output get the access a new file there gets, whichever way
// the body goes: a body whose own list takes nothing from its folder is
// copied. Wine keeps no access control lists (it accepts one and goes on
// reporting the list it makes up from the file's Unix permissions), so
// there this is skipped; the end-to-end test shows a body with other
// permissions than a new file's copied there.
TEST_F(WindowsMoverTest, BodyWithAccessOfItsOwnIsCopied) {
  addPair("a.hdr", "a.eml", "h\r\n");
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) char user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  EXPLICIT_ACCESSA onlyMe{};
  onlyMe.grfAccessPermissions = GENERIC_ALL;
  onlyMe.grfAccessMode = SET_ACCESS;
  onlyMe.grfInheritance = NO_INHERITANCE;
  onlyMe.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  onlyMe.Trustee.TrusteeType = TRUSTEE_IS_USER;
  onlyMe.Trustee.ptstrName = static_cast<LPSTR>(reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
  PACL list = nullptr;
  ASSERT_EQ(SetEntriesInAclA(1, &onlyMe, nullptr, &list), static_cast<DWORD>(ERROR_SUCCESS));
  const std::string before = accessOf(in / "a.eml");
  const std::wstring body = longPath(in / "a.eml");
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(body.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, list, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(list);
  if (accessOf(in / "a.eml") == before) GTEST_SKIP() << "this system keeps no access control lists";
  platform::FileInfo source;
  ASSERT_FALSE(platform::fileSystem().status(in / "a.eml", false, source));

  SpoolMover mover(options);
  EXPECT_EQ(cycle(mover), std::make_pair(std::string("Queue: 1 Processed: 1\n"), std::string()));
  platform::FileInfo published;
  ASSERT_FALSE(platform::fileSystem().status(out / "a.eml", false, published));
  EXPECT_FALSE(published.sameFileAs(source)) << "linked";
  writeFile(out / "fresh", "");
  EXPECT_EQ(accessOf(out / "a.eml"), accessOf(out / "fresh"));
  EXPECT_EQ(readFile(out / "a.eml"), "body of a.hdr");
}

// Windows does not promise that only those who may write a file can link
// it, so another name proves nothing about who made it: a message whose
// file has a name elsewhere waits, saying why, and the others move.
TEST_F(WindowsMoverTest, AFileWithAnotherNameElsewhereWaits) {
  TempDir elsewhere;
  addPair("a.hdr", "a.eml", "h\r\n");
  writeFile(elsewhere / "other", "one file, two names");
  testing::setAge(elsewhere / "other", 600);
  ASSERT_TRUE(CreateHardLinkA((in / "b.eml").c_str(), (elsewhere / "other").c_str(), nullptr));
  writeFile(in / "b.hdr", "h\r\n");
  testing::setAge(in / "b.hdr", 600);
  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  EXPECT_EQ(status, "Queue: 2 Processed: 1\n");
  EXPECT_EQ(warnings, "Warning: skipped message " + in.path() + "\\b.hdr: Cannot move " +
                          in.path() +
                          "\\b.eml (2 hard links): Its other names may have been made by someone "
                          "who may not read it\n");
  EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"a.eml", "a.hdr"}));
  EXPECT_EQ(readFile(in / "b.eml"), "one file, two names") << "left as it was";
}

// A short name reaches the file whose long name it stands for, so a name
// made from a header's may open another message's body, and a destination
// may replace another message's file. Neither is the file the name spells.
TEST_F(WindowsMoverTest, AShortNameNeverStandsForAnotherMessagesFile) {
  writeFile(in / "messagelongname.eml", "the long message's body");
  testing::setAge(in / "messagelongname.eml", 600);
  writeFile(in / "messagelongname.hdr", "h\r\n");  // young: stays
  const std::string bodyShort = shortNameOf(in / "messagelongname.eml");
  if (bodyShort.empty() || bodyShort == "messagelongname.eml") {
    GTEST_SKIP() << "this file system gives no short names";
  }
  const std::string lone = bodyShort.substr(0, bodyShort.rfind('.')) + ".hdr";
  writeFile(in / lone, "lone\r\n");
  testing::setAge(in / lone, 600);
  // In the output, a message whose name is an older one's short name.
  writeFile(out / "othermessagename.hdr", "older\r\n");
  writeFile(out / "othermessagename.eml", "older body");
  const std::string outShort = shortNameOf(out / "othermessagename.hdr");
  ASSERT_FALSE(outShort.empty());
  const std::string stem = outShort.substr(0, outShort.rfind('.'));
  addPair(stem + ".hdr", stem + ".eml", "new\r\n");

  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  EXPECT_EQ(status, "Queue: 3 Processed: 0\n");
  EXPECT_NE(warnings.find("Warning: skipped message " + in.path() + "\\" + lone + ": Cannot read " +
                          in.path() + "\\" + lone.substr(0, lone.rfind('.')) +
                          ".eml: No such file or directory\n"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find(": The output holds another file whose short name this is\n"),
            std::string::npos)
      << warnings;
  EXPECT_EQ(readFile(in / "messagelongname.eml"), "the long message's body");
  EXPECT_EQ(readFile(out / "othermessagename.hdr"), "older\r\n");
  EXPECT_EQ(readFile(out / "othermessagename.eml"), "older body");
  EXPECT_EQ(listDirectory(out.path()),
            (std::vector<std::string>{"othermessagename.eml", "othermessagename.hdr"}));
}

// The queue report on Windows: the mover's own reasons, names as the
// console shows them, and its status.
TEST_F(WindowsMoverTest, TheQueueReportSaysWhatWaitsAndWhy) {
  addPair("ready.hdr", "ready.eml", "h\r\n");
  writeDated(in / "Ωμέγα.eml", "Greek body");
  writeDated(in / "Ωμέγα.hdr", "h\r\n");
  writeFile(in / "lonely.hdr", "h\r\n");
  testing::setAge(in / "lonely.hdr", 600);
  const std::string input = "i=" + in.path();
  const std::string output = "o=" + out.path();
  const char* argv[] = {"spoolpacer", "--queue", input.c_str(), output.c_str(), "d=0"};
  testing::CapturedStream text(std::cout);
  EXPECT_EQ(runProgram(5, argv, 0), 1);
  const std::string report = text.text();
  EXPECT_NE(report.find("\nready.hdr  body 17 bytes  age 10m  old enough now  move\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nΩμέγα.hdr  body 10 bytes  age 10m  old enough now  move\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nlonely.hdr  no body  age 10m  old enough now  wait: body missing "
                        "(Cannot read " +
                        in.path() + "\\lonely.eml: No such file or directory)\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Queued: 3, old enough: 3, to move now: 2, held back: 1 (body missing: "
                        "1), too young: 0, oldest: 10m, drains in about 2s at the mover's pace\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(listDirectory(out.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace spoolpacer
