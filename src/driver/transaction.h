// One mutation statement inside a transaction that commits only when the rows it changed stay
// within the plan's ceiling, so an over-the-ceiling change never takes effect. The drivers supply
// the steps on their own connection; the order, the ceiling and the error texts are shared.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "driver/driver.h"

namespace velmo::driver {

struct TransactionSteps {
  std::string_view Engine;  // the error prefix: "<engine>: committing mutation: ..."
  std::function<Status()> Begin;
  // Runs the statement: its rows and affected count, or its error as the caller should read it.
  std::function<Result<MutationResult>()> Run;
  std::function<Status()> Commit;
  // Ends the open transaction after a failed run, an exceeded ceiling or a failed commit.
  std::function<void()> Rollback;
};

// Begin, run, check the ceiling (maxAffectedRows > 0), commit. Errors: "<engine>: starting
// mutation transaction: <cause>", the run's own error, "<engine>: mutation affected %d rows,
// exceeding max_affected_rows %d", "<engine>: committing mutation: <cause>".
Result<MutationResult> RunMutationInTransaction(const TransactionSteps& steps, int64_t maxAffectedRows);

// A step's outcome without its value.
template <typename T>
Status statusOf(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace velmo::driver
