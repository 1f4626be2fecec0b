/*
 * Takes the steps in a fixed order, where a failed Begin returns without Rollback and each later
 * failure rolls back first.
 */
#include "driver/transaction.h"

#include <fmt/format.h>

namespace velmo::driver {

Result<MutationResult> RunMutationInTransaction(const TransactionSteps& steps, int64_t maxAffectedRows) {
  if (auto begin = steps.Begin(); !begin)
    return Fail(begin.error().Wrap(fmt::format("{}: starting mutation transaction", steps.Engine)));
  auto res = steps.Run();
  if (!res) {
    steps.Rollback();
    return Fail(res.error());
  }
  // With a ceiling of 100, 100 rows commit and 101 roll back; zero or less turns the check off.
  if (maxAffectedRows > 0 && res->AffectedRows > maxAffectedRows) {
    steps.Rollback();
    return Fail("{}: mutation affected {} rows, exceeding max_affected_rows {}", steps.Engine, res->AffectedRows,
                maxAffectedRows);
  }
  if (auto commit = steps.Commit(); !commit) {
    steps.Rollback();
    return Fail(commit.error().Wrap(fmt::format("{}: committing mutation", steps.Engine)));
  }
  return res;
}

}  // namespace velmo::driver
