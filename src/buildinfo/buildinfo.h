// Release version and build identifier, fixed when the program is built.
#pragma once

#include <string>
#include <string_view>

namespace velmo::buildinfo {

std::string_view Version();  // "v1.0.0" unless the build sets another
std::string_view BuildID();  // "unknown" unless the build sets another

// The version alone when the build id is empty or "unknown", else "v1.0.0 (abc123)".
std::string String(std::string_view version, std::string_view buildID);
inline std::string String() { return String(Version(), BuildID()); }

}  // namespace velmo::buildinfo
