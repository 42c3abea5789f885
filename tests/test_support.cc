#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace spoolpacer::testing {

TempDir::TempDir() : TempDir(fs::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& base) {
  fs::path dir = fs::path(base) / fs::unique_path("spoolpacer-test-%%%%-%%%%-%%%%");
  fs::create_directories(dir);
  root = dir.string();
}

TempDir::~TempDir() {
  boost::system::error_code ignored;
  fs::remove_all(root, ignored);
}

std::string TempDir::operator/(const std::string& name) const { return root + "/" + name; }

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out.flush()) throw std::runtime_error("cannot write test file " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test file " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

void writeSettledFile(const std::string& path, const std::string& contents) {
  writeFile(path, contents);
  setAge(path, 120);
}

void setAge(const std::string& path, long seconds) {
  fs::last_write_time(path, std::time(nullptr) - seconds);
}

std::vector<std::string> listDirectory(const std::string& directory) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(directory), end; it != end; ++it) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

CapturedStream::CapturedStream(std::ostream& target) : stream(target), saved(target.rdbuf()) {
  stream.rdbuf(captured.rdbuf());
}

CapturedStream::~CapturedStream() { stream.rdbuf(saved); }

void reportFigure(const std::string& text) { std::cout << "figure: " << text << std::endl; }

}  // namespace spoolpacer::testing
