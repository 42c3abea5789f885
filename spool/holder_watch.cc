#include "spool/holder_watch.h"

#include <vector>

#include "platform/platform.h"

namespace spoolpacer {

namespace {

std::string whatToDo(const std::string& lockPath) {
  return "Find what holds " + lockPath +
         " (on Linux: fuser -v, or lslocks; on Windows: the Resource Monitor's handle search) "
         "and end it; this spoolpacer takes over once the lock is free";
}

}  // namespace

std::string programsThatAreNoMovers(const std::string& lockPath) {
  std::string names;
  for (const platform::ProgramHolding& holder : platform::programsHolding(lockPath)) {
    if (platform::runsThisProgram(holder.pid) != false) return {};
    names +=
        (names.empty() ? "" : ", ") + holder.name + " (process " + std::to_string(holder.pid) + ")";
  }
  return names;
}

std::string holderNotAMover(const std::string& directory, const std::string& lockPath,
                            const std::string& holderText) {
  // What holds the lock file itself, where this host shows it: no mover
  // among them, and it is said at once, whatever the holder's line says.
  const std::string names = programsThatAreNoMovers(lockPath);
  if (!names.empty()) {
    return "the lock of input directory " + directory +
           " is held, but not by a spoolpacer: " + names + " holds " + lockPath +
           ". End it, and this spoolpacer takes over once the "
           "lock is free";
  }
  const std::optional<HolderLine> line = parseHolderLine(holderText);
  // The host as a line of this host's would name it.
  HolderLine here;
  here.host = platform::hostName();
  const std::optional<HolderLine> thisHost = parseHolderLine(formatHolderLine(here));
  if (!line || !thisHost || line->host != thisHost->host) return {};
  if (platform::runsThisProgram(line->pid) != false) return {};
  return "the lock of input directory " + directory +
         " is held, but not by a spoolpacer: the last one to hold it, process " +
         std::to_string(line->pid) + " of this host, no longer runs. Something else holds it. " +
         whatToDo(lockPath);
}

std::string HolderWatch::look(const std::string& directory, const std::string& lockPath,
                              const std::string& holderText, std::uint64_t nowMillis) {
  if (!seen || holderText != lastText) {
    // Rewritten: alive, or another holder; whatever comes of it is said
    // anew.
    lastText = holderText;
    sinceMillis = nowMillis;
    seen = true;
    said = false;
  }
  if (said) return {};
  // Who holds the file is looked for at the first look and once a minute
  // after: it reads every process's open files, and a holder at work
  // rewrites its line at every look.
  std::string text;
  if (!asked || nowMillis - askedMillis >= kHolderSilentMillis) {
    asked = true;
    askedMillis = nowMillis;
    text = holderNotAMover(directory, lockPath, holderText);
  }
  const std::optional<HolderLine> line = parseHolderLine(holderText);
  // An earlier release's holder names itself once, and never again: its
  // silence says nothing.
  const bool earlierRelease = !line && !holderText.empty() && !looksLikeHolderLine(holderText);
  if (text.empty() && !earlierRelease && nowMillis - sinceMillis >= kHolderSilentMillis) {
    const std::string seconds = std::to_string((nowMillis - sinceMillis) / 1000);
    text = line ? "the holder of input directory " + directory + ", process " +
                      std::to_string(line->pid) + " on host " + line->host +
                      ", has gone silent: it has not said it is alive for " + seconds +
                      " seconds. A file system keeps a lock for as long as its holder's "
                      "connection lives, so a holder that hangs (a frozen host, a file-system "
                      "client that no longer answers) keeps it. End that spoolpacer, or take "
                      "its host off the file system (GlusterFS gives a silent host's locks "
                      "away after network.ping-timeout and server.tcp-user-timeout); "
                      "this spoolpacer takes over once the lock is free"
                : "the lock of input directory " + directory +
                      " is held, but no spoolpacer has named itself its holder for " + seconds +
                      " seconds: something that is not a spoolpacer may hold it. " +
                      whatToDo(lockPath);
  }
  if (!text.empty()) said = true;
  return text;
}

}  // namespace spoolpacer
