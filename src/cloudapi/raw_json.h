// Spans of JSON text: the members of an object and the elements of an array as the exact text
// they occupy, for values whose bytes matter (a fingerprint is computed over them).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmo::cloudapi {

struct RawMember {
  std::string Key;         // decoded
  std::string_view Value;  // the value's text, without surrounding white space
};

// text must be valid JSON (checked by the caller); the value must be an object or an array.
Result<std::vector<RawMember>> rawMembers(std::string_view objectText);
Result<std::vector<std::string_view>> rawElements(std::string_view arrayText);

}  // namespace velmo::cloudapi
