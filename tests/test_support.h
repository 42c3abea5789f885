// Helpers shared by the tests: scratch directories, files with set ages and
// captured streams. Portable: the Windows build's tests use them too.
#ifndef SPOOLPACER_TESTS_TEST_SUPPORT_H_
#define SPOOLPACER_TESTS_TEST_SUPPORT_H_

#include <iosfwd>
#include <sstream>
#include <string>
#include <vector>

namespace spoolpacer::testing {

// The usage text, as an operator sees it on a bad command line.
inline constexpr char kUsageText[] =
    "Spoolpacer says Hi!\n"
    "This utility smoothly moves messages from the <input directory> to the <output directory>\n"
    "after they have waited <delay> minutes.\n"
    "\n"
    "Use: \n"
    "\n"
    "Spoolpacer i=<input directory> o=<output directory> [d=<delay> 30]\n"
    "\n";

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  // Under `base` instead, e.g. a memory-backed filesystem.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return root; }
  // root + "/" + name
  std::string operator/(const std::string& name) const;

 private:
  std::string root;
};

void writeFile(const std::string& path, const std::string& contents);
// Writes `contents` to `path` dated two minutes back: a file whose writer
// was done with it long ago.
void writeSettledFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// Sets the file's last-write time to `seconds` before now.
void setAge(const std::string& path, long seconds);
// The names of the entries in `directory`, sorted; the mover's keeping only
// where it holds more than its locks and an idle directory.
std::vector<std::string> listDirectory(const std::string& directory);

// Redirects a standard stream into a string while alive.
class CapturedStream {
 public:
  explicit CapturedStream(std::ostream& stream);
  ~CapturedStream();
  std::string text() const { return captured.str(); }

 private:
  std::ostream& stream;
  std::streambuf* saved;
  std::ostringstream captured;
};

// The warning a run writes once, at start, about `spool` where others may
// write it without the sticky bit (as a test's shared spools are).
std::string unstickyWarning(const std::string& spool);

// Prints a figure for the test summary; scripts/test collects these lines.
void reportFigure(const std::string& text);

// The record a take leaves beside a body it took with the header at
// `header` (as it is now), for fixtures that plant what a run cut short
// between the two renames left.
std::string takingRecord(const std::string& header);

}  // namespace spoolpacer::testing

#endif  // SPOOLPACER_TESTS_TEST_SUPPORT_H_
