// MySQL's and MariaDB's spelling of the shared statements.
#pragma once

#include "driver/dialect.h"

namespace velmo::driver::mysql {

inline constexpr Dialect kDialect{
    .IdentOpen = '`',
    .IdentClose = '`',
    .ParamPrefix = "?",
    .ParamsNumbered = false,
    .Ilike = "LIKE",  // follows the column's collation: case-insensitive for the usual *_ci ones
    .InList = InListStyle::kExpanded,
    .Paging = PagingStyle::kLimitOffset,
    .QuotesValueAlias = false,
    .CurrentTimestamp = "CURRENT_TIMESTAMP",
    .Returning = false,  // mutations report the affected count only
    .Call = CallStyle::kCall,
};

}  // namespace velmo::driver::mysql
