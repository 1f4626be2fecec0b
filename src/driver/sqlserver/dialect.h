// SQL Server's spelling of the shared statements: Args[k] binds to the parameter named "p<k+1>".
#pragma once

#include "driver/dialect.h"

namespace velmo::driver::sqlserver {

inline constexpr Dialect kDialect{
    .IdentOpen = '[',
    .IdentClose = ']',
    .ParamPrefix = "@p",
    .ParamsNumbered = true,
    .Ilike = "LIKE",  // follows the column's collation
    .InList = InListStyle::kExpanded,
    .Paging = PagingStyle::kOffsetFetch,
    .QuotesValueAlias = false,
    .CurrentTimestamp = "SYSDATETIME()",
    .Returning = false,  // mutations report the affected count only
    .Call = CallStyle::kExec,
};

}  // namespace velmo::driver::sqlserver
