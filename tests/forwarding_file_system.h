// A file system for tests that passes every call to the real one, so that a
// test can override just the calls it wants to fail or watch. While alive it
// is installed in place of the native file system.
#ifndef SPOOLPACER_TESTS_FORWARDING_FILE_SYSTEM_H_
#define SPOOLPACER_TESTS_FORWARDING_FILE_SYSTEM_H_

#include "platform/file_system.h"
#include "platform/test_overrides.h"

namespace spoolpacer::testing {

// Forwards are dispatched on `real`, not on this object, so an override sees a call only when it
// arrives through the installed object; whatever `real` calls on itself bypasses it. A method
// added to the interface needs its forward here too, or overrides built on this class have nothing
// to fall back on.
class ForwardingFileSystem : public platform::FileSystem {
 public:
  // `real` is bound in the initializer list, before the body installs this object. Looked up
  // afterwards, it could name this object, and every forward would call itself without end.
  // Installation also happens before a derived class's own members are constructed, so no other
  // thread should be making file calls at that moment.
  ForwardingFileSystem() : real(platform::fileSystem()) { platform::overrideFileSystem(this); }
  // Clears the override instead of installing `real` again, so one object at a time is the rule:
  // the end of an inner one does not put an outer one back. A derived class's members are already
  // gone when this runs.
  ~ForwardingFileSystem() override { platform::overrideFileSystem(nullptr); }
  // The installation refers to this object's address, and a copy's destructor would clear it while
  // the first object still lives.
  ForwardingFileSystem(const ForwardingFileSystem&) = delete;
  ForwardingFileSystem& operator=(const ForwardingFileSystem&) = delete;

  using FileHandle = platform::FileHandle;
  using FileInfo = platform::FileInfo;

  // `info` is the caller's own variable, so an override can let `real` fill it and then change
  // single fields before returning.
  std::error_code status(const std::string& path, bool followLinks, FileInfo& info) override {
    return real.status(path, followLinks, info);
  }
  std::error_code openForReading(const std::string& path, FileHandle& file,
                                 FileInfo& info) override {
    return real.openForReading(path, file, info);
  }
  std::error_code openShared(const std::string& path, FileHandle& file, FileInfo& info) override {
    return real.openShared(path, file, info);
  }
  std::error_code readShared(const std::string& path, std::size_t size,
                             std::string& text) override {
    return real.readShared(path, size, text);
  }
  std::error_code describe(FileHandle file, FileInfo& info) override {
    return real.describe(file, info);
  }
  std::error_code openToLook(const std::string& path, FileHandle& file, FileInfo& info) override {
    return real.openToLook(path, file, info);
  }
  std::error_code keepWritersAway(FileHandle file, bool& watched) override {
    return real.keepWritersAway(file, watched);
  }
  std::error_code findWriters(FileHandle file) override { return real.findWriters(file); }
  // Answers with a plain bool, so an override can claim or deny a writer but has no way to report
  // an error.
  bool writerArrived(FileHandle file) override { return real.writerArrived(file); }
  // The handle comes by reference, unlike in most calls here: an override has to hand on the
  // caller's variable, not a copy, or a handle changed by `real` would be lost to the caller.
  std::error_code letReadersIn(FileHandle& file) override { return real.letReadersIn(file); }
  std::error_code read(FileHandle file, char* data, std::size_t size, std::size_t& got) override {
    return real.read(file, data, size, got);
  }
  std::error_code createExclusive(const std::string& path, FileHandle& file) override {
    return real.createExclusive(path, file);
  }
  std::error_code openToRewrite(const std::string& path, FileHandle& file) override {
    return real.openToRewrite(path, file);
  }
  std::error_code removeAbandoned(const std::string& path) override {
    return real.removeAbandoned(path);
  }
  // No count is returned, unlike `read` and `copy`, so a test can show the caller a failed write
  // but not how much of it was written.
  std::error_code write(FileHandle file, const char* data, std::size_t size) override {
    return real.write(file, data, size);
  }
  std::error_code copy(FileHandle from, FileHandle to, std::size_t size,
                       std::size_t& copied) override {
    return real.copy(from, to, size, copied);
  }
  std::error_code seek(FileHandle file, std::uint64_t offset) override {
    return real.seek(file, offset);
  }
  std::error_code findData(FileHandle file, std::uint64_t from, std::uint64_t& start,
                           std::uint64_t& end) override {
    return real.findData(file, from, start, end);
  }
  std::error_code setSize(FileHandle file, std::uint64_t size) override {
    return real.setSize(file, size);
  }
  std::error_code keepAccess(FileHandle file, FileHandle sourceFile,
                             const FileInfo& source) override {
    return real.keepAccess(file, sourceFile, source);
  }
  std::error_code link(FileHandle file, const std::string& path,
                       const std::string& newPath) override {
    return real.link(file, path, newPath);
  }
  std::error_code touch(const std::string& path, const FileInfo& expected,
                        std::int64_t modifiedNanos) override {
    return real.touch(path, expected, modifiedNanos);
  }
  std::error_code syncFile(FileHandle file) override { return real.syncFile(file); }
  std::error_code close(FileHandle file) override { return real.close(file); }
  // A test that acts when a file takes its final name overrides this and `renameIfSame` alike,
  // since either may do the renaming.
  std::error_code rename(FileHandle file, const std::string& from, const std::string& to) override {
    return real.rename(file, from, to);
  }
  std::error_code renameIfSame(const std::string& from, const FileInfo& expected,
                               const std::string& to) override {
    return real.renameIfSame(from, expected, to);
  }
  std::error_code syncDirectory(const std::string& directory) override {
    return real.syncDirectory(directory);
  }
  std::error_code remove(const std::string& path) override { return real.remove(path); }
  // To look at the result of a move, an override calls `real` first, keeps its error, looks, and
  // then returns that error unchanged; acting before the call would meet the file still under
  // `from`.
  std::error_code moveIfSame(const std::string& from, const FileInfo& expected,
                             const std::string& to) override {
    return real.moveIfSame(from, expected, to);
  }
  std::error_code moveOpen(FileHandle file, const std::string& from,
                           const std::string& to) override {
    return real.moveOpen(file, from, to);
  }
  std::error_code makeDirectory(const std::string& path) override {
    return real.makeDirectory(path);
  }
  std::error_code removeDirectory(const std::string& path) override {
    return real.removeDirectory(path);
  }

 protected:
  // Protected so that overrides can reach the wrapped file system directly. As a reference it
  // stays bound to the same object throughout and is not owned, so that object has to outlive this
  // one.
  platform::FileSystem& real;
};

// The files as the mover sees them where the system watches none for
// writers (another owner's file without the right to, a network file
// system): only their sizes and times tell that a writer is at work.
class UnwatchedFileSystem : public ForwardingFileSystem {
 public:
  // Success with `watched` false means "not watched", which differs from an error. `real` is not
  // asked, so nothing is set up on the file, while `findWriters` and `writerArrived` still go
  // through to it.
  std::error_code keepWritersAway(FileHandle, bool& watched) override {
    watched = false;
    return {};
  }
};

}  // namespace spoolpacer::testing

#endif  // SPOOLPACER_TESTS_FORWARDING_FILE_SYSTEM_H_
