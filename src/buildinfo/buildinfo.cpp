#include "buildinfo/buildinfo.h"

#ifndef VELMO_VERSION
#define VELMO_VERSION "v1.0.0"
#endif
#ifndef VELMO_BUILD_ID
#define VELMO_BUILD_ID "unknown"
#endif

namespace velmo::buildinfo {

std::string_view Version() { return VELMO_VERSION; }
std::string_view BuildID() { return VELMO_BUILD_ID; }

std::string String(std::string_view version, std::string_view buildID) {
  if (buildID.empty() || buildID == "unknown") return std::string(version);
  return std::string(version) + " (" + std::string(buildID) + ")";
}

}  // namespace velmo::buildinfo
