#include "test_support.h"

#include "platform/file_system.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace spoolpacer::testing {

TempDir::TempDir() : TempDir(fs::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& base) {
  std::random_device entropy;
  // A name already taken makes create_directory return false and another is drawn; a real failure
  // throws, so the loop cannot spin on it.
  for (;;) {
    char name[32];
    // The name is 16 + 4 + 1 + 4 + 1 + 4 = 30 characters, which fits the buffer with its
    // terminator.
    std::snprintf(name, sizeof name, "spoolpacer-test-%04x-%04x-%04x", entropy() & 0xffff,
                  entropy() & 0xffff, entropy() & 0xffff);
    const fs::path dir = fs::path(base) / name;
    fs::create_directories(dir.parent_path());
    if (fs::create_directory(dir)) {
      root = dir.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which in a destructor would
  // end the program.
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

std::string TempDir::operator/(const std::string& name) const { return root + "/" + name; }

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Flushing brings a failed write to light here; a file that did not open fails the same check.
  if (!out.flush()) throw std::runtime_error("cannot write test file " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test file " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Does not follow links, so a dangling symbolic link exists too.
bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

void writeSettledFile(const std::string& path, const std::string& contents) {
  writeFile(path, contents);
  // Comes after the write, which would set the time to now again.
  setAge(path, 120);
}

void setAge(const std::string& path, long seconds) {
  const auto when = std::chrono::system_clock::now() - std::chrono::seconds(seconds);
  fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

std::vector<std::string> listDirectory(const std::string& directory) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(directory), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".spoolpacer-keep-") && it->is_directory()) {
      // The mover's keeping, holding nothing but its locks and the
      // directory the next message is taken into (empty, or with its record
      // "idle"), is no leftover; anything else in it is shown.
      const auto idle = [](const fs::path& directory) {
        for (const auto& entry : fs::directory_iterator(directory)) {
          if (entry.path().filename() != "idle") return false;
        }
        return true;
      };
      bool onlyLocks = true;
      std::error_code error;
      // A keeping that cannot be opened sets the error and is then listed, not hidden.
      for (fs::directory_iterator inner(it->path(), error), end; !error && inner != end; ++inner) {
        const std::string kept = inner->path().filename().string();
        // The directory test must come first, since idle throws on a plain file.
        const bool emptyDirectory = inner->is_directory() && idle(inner->path());
        if (kept != "input.lock" && kept != "input.holder" && kept != "publishing.lock" &&
            !emptyDirectory) {
          onlyLocks = false;
        }
      }
      if (onlyLocks && !error) continue;
    }
    names.push_back(name);
  }
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

CapturedStream::CapturedStream(std::ostream& target) : stream(target), saved(target.rdbuf()) {
  stream.rdbuf(captured.rdbuf());
}

// Runs before the captured buffer is destroyed, so the stream never points at a dead one. Nested
// captures of one stream must end in reverse order.
CapturedStream::~CapturedStream() { stream.rdbuf(saved); }

// While a CapturedStream holds std::cout, the figure lands in its text instead.
void reportFigure(const std::string& text) { std::cout << "figure: " << text << std::endl; }

}  // namespace spoolpacer::testing

namespace spoolpacer::testing {

std::string unstickyWarning(const std::string& spool) {
  return "Warning: others may write " + spool +
         " and it is not sticky: anyone who may write it can rename or remove anyone's files "
         "there, and the mover's own folder with them. Set its sticky bit (chmod +t) so that "
         "only a file's owner can\n";
}

}  // namespace spoolpacer::testing

namespace spoolpacer::testing {

std::string takingRecord(const std::string& header) {
  platform::FileInfo info;
  if (platform::fileSystem().status(header, false, info)) {
    throw std::runtime_error("cannot look at test file " + header);
  }
  return "taking-" + std::to_string(info.device) + "-" + std::to_string(info.inode) + "-" +
         std::to_string(info.changedNanos);
}

}  // namespace spoolpacer::testing
