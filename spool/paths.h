// File paths as the platform spells them: joined, and split into their
// directory and last name. The only place that knows where a name begins.
#ifndef SPOOLPACER_SPOOL_PATHS_H_
#define SPOOLPACER_SPOOL_PATHS_H_

#include <string>

namespace spoolpacer {

// `directory` joined with `name` by the platform's separator.
std::string joinPath(const std::string& directory, const std::string& name);
// The directory part of `path` ("." when it has none), and its file name.
std::string directoryOf(const std::string& path);
std::string fileNameOf(const std::string& path);

}  // namespace spoolpacer

#endif  // SPOOLPACER_SPOOL_PATHS_H_
