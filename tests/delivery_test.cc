// A message keeps its identity from its take to its delivery: what a
// consumer has not taken is never replaced, a kept file goes back only
// beside the very file it was taken with, a body never stands alone in the
// output after a move given up, and whatever is published, from the input
// or from a keeping after a run cut short, is counted and paced alike.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "forwarding_file_system.h"
#include "mover_fixture.h"
#include "platform/test_overrides.h"
#include "spool/queue_report.h"

namespace spoolpacer {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::listDirectory;
using testing::readFile;
using testing::TempDir;
using testing::writeSettledFile;

// Runs one cycle of a mover over `options` in a child process, with
// `install` putting a file system in place that ends the child the way
// SIGKILL would, at the moment it chooses. The child's exit status.
int cycleCutShort(const Options& options,
                  const std::function<testing::ForwardingFileSystem*()>& install) {
  const pid_t child = fork();
  if (child == 0) {
    testing::ForwardingFileSystem* cut = install();
    SpoolMover mover(options);
    testing::CapturedStream quiet(std::cout);
    testing::CapturedStream warnings(std::cerr);
    mover.scan();
    mover.processQueue();
    delete cut;
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DeliveryTest : public testing::MoverFixture {
 protected:
  void addPair(const std::string& stem, const std::string& header, const std::string& body) {
    writeSettledFile(in / (stem + ".eml"), body);
    writeSettledFile(in / (stem + ".hdr"), header);
  }
  std::set<std::string> headersInOutput() const {
    std::set<std::string> headers;
    for (const std::string& name : listDirectory(out.path())) {
      if (name.ends_with(".hdr")) headers.insert(name);
    }
    return headers;
  }
};

// Ends the process when the first file of a taken message is made ready
// in `output`: the message taken, nothing of it published yet.
struct KillBeforePublishing : testing::ForwardingFileSystem {
  std::string output;
  bool taken = false;
  std::error_code moveOpen(FileHandle file, const std::string& from,
                           const std::string& to) override {
    if (from.ends_with(".hdr")) taken = true;
    return real.moveOpen(file, from, to);
  }
  std::error_code createExclusive(const std::string& path, FileHandle& file) override {
    if (taken && path.starts_with(output + "/")) _exit(9);
    return real.createExclusive(path, file);
  }
  std::error_code link(FileHandle file, const std::string& path,
                       const std::string& newPath) override {
    if (taken && newPath.starts_with(output + "/")) _exit(9);
    return real.link(file, path, newPath);
  }
};

// A run killed after taking alice's A; a writer reuses the free name for
// bob, and B waits beside it. The next run publishes alice's A from its
// keeping, counts it, pauses after it as after any move, publishes B a
// pause later, and holds bob's A back until alice's has been taken: it
// never replaces it.
TEST_F(DeliveryTest, ARecoveredMessageIsPacedCountedAndNeverReplaced) {
  addPair("A", "To: alice\r\n", "alice's body");
  ASSERT_EQ(cycleCutShort(options,
                          [&] {
                            auto* cut = new KillBeforePublishing;
                            cut->output = out.path();
                            return cut;
                          }),
            9);
  ASSERT_FALSE(exists(in / "A.hdr")) << "not taken before the kill";
  addPair("A", "To: bob\r\n", "bob's body");
  addPair("B", "To: carol\r\n", "carol's body");

  // What the output held at each pause, and how long each was.
  std::vector<std::pair<std::set<std::string>, std::int32_t>> pauses;
  platform::overrideSleepMillis(
      [&](std::int32_t millis) { pauses.emplace_back(headersInOutput(), millis); });
  SpoolMover mover(options);
  const auto [status, warnings] = cycle(mover);
  platform::overrideSleepMillis([](std::int32_t) {});

  EXPECT_EQ(status, "Queue: 2 Processed: 2\n") << warnings;
  EXPECT_EQ(readFile(out / "A.hdr"), "To: alice\r\n");
  EXPECT_EQ(readFile(out / "A.eml"), "alice's body");
  EXPECT_EQ(readFile(out / "B.hdr"), "To: carol\r\n");
  EXPECT_EQ(readFile(in / "A.hdr"), "To: bob\r\n") << "bob's waits in the input";
  EXPECT_NE(warnings.find("message " + (in / "A.hdr") +
                          " waits: the output still holds an earlier " + (out / "A.eml")),
            std::string::npos)
      << warnings;
  // One publication, then a pause of a second at least, then the next.
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[0].first, (std::set<std::string>{"A.hdr"}));
  EXPECT_EQ(pauses[1].first, (std::set<std::string>{"A.hdr", "B.hdr"}));
  for (const auto& [headers, millis] : pauses) EXPECT_GE(millis, 1000);

  std::ostringstream report;
  reportQueue(options, ReportFormat::text, report);
  EXPECT_NE(report.str().find("wait: the output still holds an earlier " + (out / "A.eml")),
            std::string::npos)
      << report.str();

  // Alice's taken by the consumer: bob's follows.
  fs::remove(out / "A.hdr");
  fs::remove(out / "A.eml");
  EXPECT_EQ(cycle(mover).first, "Queue: 1 Processed: 1\n");
  EXPECT_EQ(readFile(out / "A.hdr"), "To: bob\r\n");
  EXPECT_EQ(readFile(out / "A.eml"), "bob's body");
}

// Ends the process as it renames a header into the keeping: the body was
// taken, the header is still in the input.
struct KillTakingTheHeader : testing::ForwardingFileSystem {
  std::error_code moveOpen(FileHandle file, const std::string& from,
                           const std::string& to) override {
    if (from.ends_with(".hdr")) _exit(9);
    return real.moveOpen(file, from, to);
  }
};

// A run cut short between the take's two renames leaves the old body kept
// and the old header in the input. The body goes back only beside that
// very header, unchanged since; beside a header replaced, rewritten or
// removed since, it stays kept with a warning, and nothing mixed is sent.
TEST_F(DeliveryTest, AKeptBodyGoesBackOnlyBesideTheHeaderItWasTakenWith) {
  struct Case {
    const char* name;
    std::function<void(const std::string& header)> meanwhile;
    bool putBack;
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"replaced by a rename",
       [](const std::string& header) {
         writeSettledFile(header + ".new", "Subject: NEW Y header\r\n");
         fs::rename(header + ".new", header);
       },
       false},
      {"rewritten in place",
       [](const std::string& header) { testing::writeFile(header, "Subject: NEW Y header\r\n"); },
       false},
      {"removed", [](const std::string& header) { fs::remove(header); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(in.path());
    fs::remove_all(out.path());
    fs::create_directory(in.path());
    fs::create_directory(out.path());
    addPair("Y", "Subject: OLD Y header\r\n", "OLD Y body");
    ASSERT_EQ(cycleCutShort(options, [] { return new KillTakingTheHeader; }), 9);
    ASSERT_FALSE(exists(in / "Y.eml")) << "the body was not taken";
    ASSERT_TRUE(exists(in / "Y.hdr"));
    c.meanwhile(in / "Y.hdr");

    const auto [status, warnings] = cycle();
    if (c.putBack) {
      EXPECT_EQ(status, "Queue: 1 Processed: 1\n") << warnings;
      EXPECT_EQ(readFile(out / "Y.hdr"), "Subject: OLD Y header\r\n");
      EXPECT_EQ(readFile(out / "Y.eml"), "OLD Y body");
      continue;
    }
    EXPECT_FALSE(exists(out / "Y.eml")) << "published beside another header";
    EXPECT_FALSE(exists(in / "Y.eml")) << "put back beside another header";
    EXPECT_NE(
        warnings.find("stays kept: " + (in / "Y.hdr") + " is not the header it was taken with"),
        std::string::npos)
        << warnings;
    // Still there, and still said, at the next cycle: nothing stranded
    // silently.
    std::ostringstream report;
    reportQueue(options, ReportFormat::text, report);
    EXPECT_NE(report.str().find("Y.eml  body 10 bytes"), std::string::npos) << report.str();
    EXPECT_NE(report.str().find("skip: kept apart from a header not its own (Kept body "),
              std::string::npos)
        << report.str();
  }
}

// The header's publishing rename fails. The body that already took its
// name is taken back in the same move, so that no body stands alone in the
// output; where even that fails, the message stays kept, and the next
// cycle gives the body its header, recognising it as its own (the same
// file where linked, its very bytes where copied).
TEST_F(DeliveryTest, AFailedHeaderPublicationTakesItsBodyBack) {
  struct Failing : testing::ForwardingFileSystem {
    std::string output;
    bool copy = false;
    bool takeBackFails = false;
    std::error_code rename(FileHandle file, const std::string& from,
                           const std::string& to) override {
      if (to == output + "/A.hdr") {
        (void)real.close(file);
        return std::make_error_code(std::errc::io_error);
      }
      return real.rename(file, from, to);
    }
    std::error_code renameIfSame(const std::string& from, const FileInfo& expected,
                                 const std::string& to) override {
      if (takeBackFails && from == output + "/A.eml") {
        return std::make_error_code(std::errc::io_error);
      }
      return real.renameIfSame(from, expected, to);
    }
    std::error_code link(FileHandle file, const std::string& path,
                         const std::string& newPath) override {
      if (copy) return std::make_error_code(std::errc::cross_device_link);
      return real.link(file, path, newPath);
    }
  };
  for (const bool copy : {false, true}) {
    for (const bool takeBackFails : {false, true}) {
      SCOPED_TRACE(std::string(copy ? "copied" : "linked") +
                   (takeBackFails ? ", taken back in vain" : ", taken back"));
      fs::remove_all(in.path());
      fs::remove_all(out.path());
      fs::create_directory(in.path());
      fs::create_directory(out.path());
      addPair("A", "Subject: A\r\n", "A's body");
      std::pair<std::string, std::string> first;
      {
        Failing failing;
        failing.output = out.path();
        failing.copy = copy;
        failing.takeBackFails = takeBackFails;
        first = cycle();
      }
      EXPECT_EQ(first.first, "Queue: 1 Processed: 0\n") << first.second;
      if (!takeBackFails) {
        EXPECT_TRUE(listDirectory(out.path()).empty()) << "a body left alone in the output";
        EXPECT_EQ(listDirectory(in.path()), (std::vector<std::string>{"A.eml", "A.hdr"}));
      } else {
        EXPECT_NE(first.second.find("Cannot take back " + (out / "A.eml")), std::string::npos)
            << first.second;
        EXPECT_FALSE(exists(in / "A.hdr")) << "put back with its body still published";
      }
      const auto [status, warnings] = cycle();
      EXPECT_EQ(status, takeBackFails ? "Queue: 0 Processed: 1\n" : "Queue: 1 Processed: 1\n")
          << warnings;
      EXPECT_EQ(warnings, "");
      EXPECT_EQ(readFile(out / "A.hdr"), "Subject: A\r\n");
      EXPECT_EQ(readFile(out / "A.eml"), "A's body");
      EXPECT_EQ(listDirectory(out.path()), (std::vector<std::string>{"A.eml", "A.hdr"}));
      EXPECT_TRUE(listDirectory(in.path()).empty()) << "something left kept";
    }
  }
}

}  // namespace
}  // namespace spoolpacer
