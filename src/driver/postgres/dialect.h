// PostgreSQL's spelling of the shared statements.
#pragma once

#include "driver/dialect.h"

namespace velmo::driver::postgres {

inline constexpr Dialect kDialect{
    .IdentOpen = '"',
    .IdentClose = '"',
    .IdentDropsNul = true,  // statement texts travel as C strings: a NUL would cut them short
    .ParamPrefix = "$",
    .ParamsNumbered = true,
    .Ilike = "ILIKE",
    .InList = InListStyle::kArrayParameter,  // "= ANY($n)": one statement text for every list length
    .Paging = PagingStyle::kLimitOffset,
    .QuotesValueAlias = true,
    .CurrentTimestamp = "CURRENT_TIMESTAMP",
    .Returning = true,
    .Call = CallStyle::kCall,
};

}  // namespace velmo::driver::postgres
