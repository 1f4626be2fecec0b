// The built portal files, compiled into the program by the build (portal_embed writes the
// definition from the portal's build output).
#pragma once

#include <span>
#include <string_view>

namespace velmo::portal {

struct EmbeddedFile {
  std::string_view Path;  // relative to the portal root, "/"-separated: "index.html", "assets/..."
  std::string_view Data;
};

// Every file of the built portal, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace velmo::portal
