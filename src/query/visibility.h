// Column visibility checks shared by the builders and validators of this module (internal).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "policy/engine.h"
#include "schema/schema.h"

namespace velmo::query::detail {

// Builders say "column %q is not available" for a name the relation lacks; validators add the
// relation: "column %q is not available on table %q". A masked column is always "column %q is
// restricted by policy".
enum class Wording { kBuilder, kValidator };

// A column is visible when the relation has it and the policy does not mask it.
Status CheckVisible(const schema::Table& table, const policy::Engine& engine, std::string_view column, Wording wording);

// The relation's visible column names in column order.
std::vector<std::string> VisibleColumnNames(const schema::Table& table, const policy::Engine& engine);

}  // namespace velmo::query::detail
