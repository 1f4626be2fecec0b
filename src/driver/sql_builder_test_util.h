// What the statement builder tests of every dialect share: the expected statement and its check.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "driver/sql_builder.h"

namespace velmo::driver::testing {

using query::Value;
using query::ValueList;

inline query::Filter filter(std::string col, std::string op, std::optional<query::Value> v = std::nullopt) {
  return query::Filter{std::move(col), std::move(op), std::move(v)};
}

// A value as a reader would write it: 'text', 7, 2.5, true, null, [1 2], time.
std::string show(const query::Value& v);
inline std::string show(const std::vector<query::Value>& vs) {
  std::string out = "[";
  for (size_t i = 0; i < vs.size(); ++i) out += (i ? " " : "") + show(vs[i]);
  return out + "]";
}
inline std::string show(const query::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "null";
        else if constexpr (std::is_same_v<T, std::string>)
          return "'" + x + "'";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, query::ValueList>)
          return show(x);
        else if constexpr (std::is_same_v<T, Time>)
          return "time";
        else
          return fmt::format("{}", x);
      },
      v.v);
}

struct Want {
  std::string sql;
  std::vector<query::Value> args;
  std::string err;  // non-empty: the build fails with this message
};

inline void expectStatement(const Result<Statement>& got, const Want& want) {
  if (!want.err.empty()) {
    ASSERT_FALSE(got.has_value()) << got->SQL;
    EXPECT_EQ(got.error().message(), want.err);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->SQL, want.sql);
  EXPECT_EQ(got->Args, want.args) << "got " << show(got->Args) << ", want " << show(want.args);
}

// One plan of a table of cases and the statement it must give.
template <typename Plan>
struct PlanCase {
  std::string name;
  Plan plan;
  Want want;
};

// Checks the statement that build makes of each case's plan.
template <typename Plan, size_t N, typename Build>
void expectStatements(const PlanCase<Plan> (&cases)[N], Build build) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectStatement(build(c.plan), c.want);
  }
}

}  // namespace velmo::driver::testing
