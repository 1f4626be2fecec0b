// What one engine spells differently in the statements of the shared SQL builder
// (driver/sql_builder.h). Each engine describes itself in one constant beside its driver
// (driver/<engine>/dialect.h); everything not named here is written the same for every engine.
#pragma once

#include <string_view>

namespace velmo::driver {

// How an "in" filter binds its candidates.
enum class InListStyle {
  kArrayParameter,  // "c = ANY($1)": the whole list is one array parameter
  kExpanded,        // "c IN (?, ?)": one parameter per candidate; an empty list is an error
};

// How a read statement asks for one page of rows.
enum class PagingStyle {
  kLimitOffset,  // " LIMIT n", then " OFFSET m" only when m > 0
  kOffsetFetch,  // " OFFSET m ROWS FETCH NEXT n ROWS ONLY", always, after an ORDER BY that is
                 // "(SELECT NULL)" when the plan orders by nothing
};

// How a stored procedure is called.
enum class CallStyle {
  kCall,  // CALL p(a, b); with OUT parameters every argument is named: CALL p("a" => a, "o" => NULL)
  kExec,  // EXEC p @a = a, @b = b (always named, the names as declared, unquoted)
};

struct Dialect {
  // Identifiers are wrapped in IdentOpen and IdentClose, every IdentClose inside is doubled, and
  // NUL characters are dropped when IdentDropsNul.
  char IdentOpen = '"';
  char IdentClose = '"';
  bool IdentDropsNul = false;
  // Placeholders are ParamPrefix, followed by the value's 1-based position when ParamsNumbered.
  std::string_view ParamPrefix;
  bool ParamsNumbered = false;
  std::string_view Ilike;  // the operator of an "ilike" filter
  InListStyle InList = InListStyle::kExpanded;
  PagingStyle Paging = PagingStyle::kLimitOffset;
  bool QuotesValueAlias = false;      // the aggregate's alias: AS "value" instead of AS value
  std::string_view CurrentTimestamp;  // what a soft delete stamps
  bool Returning = false;             // mutations end with " RETURNING <columns>" for the plan's list
  CallStyle Call = CallStyle::kCall;
};

}  // namespace velmo::driver
