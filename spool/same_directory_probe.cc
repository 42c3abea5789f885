#include "spool/same_directory_probe.h"

#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/byte_buffer.h"
#include "platform/platform.h"
#include "spool/paths.h"
#include "spool/temporary.h"

namespace spoolpacer {

namespace {

platform::FileSystem& files() { return platform::fileSystem(); }

}  // namespace

void checkOutputIsNotInput(const std::string& inputDirectory, const std::string& outputDirectory,
                           const std::string& outputKeeping) {
  std::random_device entropy;
  std::string secret = "spoolpacer probe ";
  for (int i = 0; i < 4; ++i) secret += std::to_string(entropy()) + " ";
  Temporary probe(outputKeeping);
  probe.write(secret.data(), secret.size());
  // On the disk, or the server behind a view, before it is looked for: a
  // view that holds writes back (sshfs until the file is flushed) would
  // otherwise show nothing through the other view.
  probe.check(files().syncFile(probe.file));
  probe.check(files().close(std::exchange(probe.file, platform::kNoFile)));
  // Looked for through the input's own names only, following no link at
  // any step: a writer of the input may plant a link under the keeping's
  // name to the output's keeping, which would show the probe through it.
  const std::string twin = joinPath(fileNameOf(outputKeeping), fileNameOf(probe.path));
  // Something of that name: only the secret read back through the input
  // proves it is the probe. A writer can plant a name, or a hard link to
  // anything it likes, but cannot know what this probe holds.
  bool same = false;
  platform::FileInfo seen;
  platform::FileHandle file = platform::kNoFile;
  if (!files().openBelow(inputDirectory, twin, file, seen)) {
    ByteBuffer back(secret.size() + 1);
    std::size_t got = 0;
    same = !files().read(file, back.data(), back.size(), got) &&
           std::string_view(back.data(), got) == secret;
    (void)files().close(file);
  }
  if (same) throw std::runtime_error("Input and output directory are the same: " + outputDirectory);
  probe.discard();
}

}  // namespace spoolpacer
