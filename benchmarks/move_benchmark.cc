// One move of a message pair, against the same durable work done with plain
// POSIX calls: read both files whole, write each under a temporary name,
// fsync, rename, fsync the directory, unlink both sources. Input and output
// share a file system, so the mover gives the body a second name; it is also
// measured copying (as it does across file systems), and against `mv` of
// both files followed by the same directory syncs.
//
// Sources are written and synced outside the timed region, so both sides
// start from the same clean page cache. Run with --benchmark_repetitions and
// compare the medians; scripts/bench does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <filesystem>

#include "spool/keeping.h"
#include "spool/same_directory_probe.h"
#include "spool/spool_message.h"
#include "tests/forwarding_file_system.h"

namespace fs = std::filesystem;

namespace {

const std::string& scratch() {
  static const std::string dir = [] {
    const char* base = std::getenv("SPOOLPACER_BENCH_DIR");
    const fs::path path = fs::path(base != nullptr ? base : "/tmp") / "move-benchmark";
    fs::remove_all(path);
    fs::create_directories(path / "in");
    fs::create_directories(path / "out");
    return path.string();
  }();
  return dir;
}

// One write() moves at most about 2 GiB, so bigger buffers take several.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void writeSynced(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || !writeAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0 || ::close(fd) != 0) {
    std::abort();
  }
}

// Dates a file two minutes back: the mover takes no file that was written
// in the last few seconds, as its writer may not be done with it.
void settle(const std::string& path) {
  timespec times[2] = {};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 120;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
}

void preparePair(const std::string& body) {
  writeSynced(scratch() + "/in/m.eml", body);
  writeSynced(scratch() + "/in/m.hdr", "From: a\r\ndecludeWt: 1\r\nTo: b\r\n");
  settle(scratch() + "/in/m.eml");
  settle(scratch() + "/in/m.hdr");
}

// The baseline's copy of one file: read whole, write a temporary, sync,
// rename into place.
void publishPlain(const std::string& source, const std::string& target) {
  const int in = ::open(source.c_str(), O_RDONLY);
  struct stat info {};
  if (in < 0 || ::fstat(in, &info) != 0) std::abort();
  const auto size = static_cast<std::size_t>(info.st_size);
  char* const buffer = static_cast<char*>(std::malloc(size + 1));
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::read(in, buffer + got, size - got);
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  ::close(in);
  const std::string temporary = target + ".tmp";
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (out < 0 || !writeAll(out, buffer, size) || ::fsync(out) != 0 || ::close(out) != 0 ||
      ::rename(temporary.c_str(), target.c_str()) != 0) {
    std::abort();
  }
  std::free(buffer);
}

// Puts the pair back into the input: the body by renaming it back where a
// move of one of the same size left it there (the same synced file, and no
// 4 GiB to write again).
void restorePair(std::size_t size) {
  const std::string moved = scratch() + "/out/m.eml";
  struct stat info {};
  if (::stat(moved.c_str(), &info) != 0 || static_cast<std::size_t>(info.st_size) != size ||
      ::rename(moved.c_str(), (scratch() + "/in/m.eml").c_str()) != 0) {
    // Written in pieces: a benchmark that the library calls again and again
    // must not build a 4 GiB string each time.
    const std::string piece(1 << 20, 'b');
    const int fd = ::open((scratch() + "/in/m.eml").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t left = size; fd >= 0 && left > 0;) {
      const std::size_t now = std::min(left, piece.size());
      if (!writeAll(fd, piece.data(), now)) std::abort();
      left -= now;
    }
    if (fd < 0 || ::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
  }
  writeSynced(scratch() + "/in/m.hdr", "From: a\r\ndecludeWt: 1\r\nTo: b\r\n");
  settle(scratch() + "/in/m.eml");
  settle(scratch() + "/in/m.hdr");
}

// One move as the mover makes it within a cycle: its keepings found and the
// output checked once, before the first move, not for every message.
void moveOne() {
  static spoolpacer::Keeping input(scratch() + "/in");
  static spoolpacer::Keeping output(scratch() + "/out");
  static const bool checked = [] {
    spoolpacer::checkOutputIsNotInput(scratch() + "/in", scratch() + "/out", output.path());
    return true;
  }();
  (void)checked;
  spoolpacer::SpoolMessage(scratch() + "/in/m.hdr").moveTo(scratch() + "/out", input, output);
}

void BM_Move(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'b');
  for (auto _ : state) {
    state.PauseTiming();
    preparePair(body);
    state.ResumeTiming();
    moveOne();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The body given a second name; the sources restored by renaming back.
void BM_MoveLinked(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    restorePair(static_cast<std::size_t>(state.range(0)));
    state.ResumeTiming();
    moveOne();
  }
}

// The mover as it works across file systems: every body copied.
void BM_MoveCopied(benchmark::State& state) {
  struct NoSecondNames : spoolpacer::testing::ForwardingFileSystem {
    std::error_code link(FileHandle, const std::string&, const std::string&) override {
      return std::make_error_code(std::errc::cross_device_link);
    }
  } copying;
  const std::string body(static_cast<std::size_t>(state.range(0)), 'b');
  for (auto _ : state) {
    state.PauseTiming();
    preparePair(body);
    state.ResumeTiming();
    moveOne();
  }
}

// What an administrator would otherwise do: mv both files, then make the
// renames durable as the mover does.
void BM_PlainMv(benchmark::State& state) {
  const std::string in = scratch() + "/in/";
  const std::string out = scratch() + "/out/";
  for (auto _ : state) {
    state.PauseTiming();
    restorePair(static_cast<std::size_t>(state.range(0)));
    state.ResumeTiming();
    if (::rename((in + "m.eml").c_str(), (out + "m.eml").c_str()) != 0 ||
        ::rename((in + "m.hdr").c_str(), (out + "m.hdr").c_str()) != 0) {
      std::abort();
    }
    for (const std::string& dir : {out, in}) {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::fsync(fd) != 0) std::abort();
      ::close(fd);
    }
  }
}

void BM_PlainPosix(benchmark::State& state) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'b');
  const std::string in = scratch() + "/in/";
  const std::string out = scratch() + "/out/";
  for (auto _ : state) {
    state.PauseTiming();
    preparePair(body);
    state.ResumeTiming();
    publishPlain(in + "m.eml", out + "m.eml");
    publishPlain(in + "m.hdr", out + "m.hdr");
    const int dir = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0 || ::fsync(dir) != 0) std::abort();
    ::close(dir);
    ::unlink((in + "m.eml").c_str());
    ::unlink((in + "m.hdr").c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same body sizes for both sides, from a small message to one far
// larger than any buffer.
void bodySizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1 << 10)
      ->Arg(1 << 20)
      ->Arg(64 << 20)
      ->Arg(std::int64_t{4} << 30)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Move)->Apply(bodySizes);
BENCHMARK(BM_PlainPosix)->Apply(bodySizes);
BENCHMARK(BM_MoveLinked)->Apply(bodySizes);
BENCHMARK(BM_MoveCopied)->Apply(bodySizes);
BENCHMARK(BM_PlainMv)->Apply(bodySizes);

}  // namespace

BENCHMARK_MAIN();
