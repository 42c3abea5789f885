/*
 * Turns one TrailEntry into a single platform::logTrail call that tells the step twice, as named
 * fields and as a readable line. Both take the step's word from stepName, so they cannot disagree.
 * Nothing is kept between calls.
 */
#include "spool/trail.h"

#include <utility>
#include <vector>

#include "platform/platform.h"
#include "spool/console_text.h"
#include "spool/paths.h"

namespace spoolpacer {

namespace {

const char* stepName(TrailStep step) {
  switch (step) {
    case TrailStep::taken:
      return "taken";
    case TrailStep::published:
      return "published";
    case TrailStep::dropped:
      return "dropped";
    case TrailStep::putBack:
      return "put-back";
    case TrailStep::skipped:
      return "skipped";
    case TrailStep::recovered:
      return "recovered";
    case TrailStep::waits:
      return "waits";
  }
  // Reached only by a value that is none of the enumerators above.
  return "";
}

}  // namespace

void noteStep(const TrailEntry& entry) {
  const std::string header = fileNameOf(entry.headerPath);
  const std::string input = directoryOf(entry.headerPath);
  std::vector<std::pair<std::string, std::string>> fields = {
      {"SPOOLPACER_STEP", stepName(entry.step)},
      {kTrailHeaderField, header},
      {"SPOOLPACER_INPUT", input},
  };
  if (!entry.bodyPath.empty()) fields.emplace_back("SPOOLPACER_BODY", fileNameOf(entry.bodyPath));
  if (!entry.output.empty()) fields.emplace_back("SPOOLPACER_OUTPUT", entry.output);
  // Asks whether a size is known, not whether it is zero: an empty body still gets the field, as
  // "0".
  if (entry.bodyBytes)
    fields.emplace_back("SPOOLPACER_BODY_BYTES", std::to_string(*entry.bodyBytes));
  if (!entry.move.empty()) fields.emplace_back("SPOOLPACER_MOVE", entry.move);
  if (!entry.reason.empty()) fields.emplace_back("SPOOLPACER_REASON", entry.reason);
  // A skipped A.hdr with reason "busy" reads "skipped A.hdr: busy"; only published and taken steps
  // name a directory too.
  std::string text = std::string(stepName(entry.step)) + " " + header;
  if (entry.step == TrailStep::published) text += " in " + entry.output;
  if (entry.step == TrailStep::taken) text += " from " + input;
  if (!entry.reason.empty()) text += ": " + entry.reason;
  platform::logTrail(printable(text), fields);
}

}  // namespace spoolpacer
