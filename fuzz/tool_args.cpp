// Tool arguments into plans: the first byte picks the tool and the relation, the rest is the
// JSON arguments. Decoding and building never fail other than with an error, and every plan
// they do build keeps the policy: no masked column is read, filtered, sorted, grouped or
// aggregated, the limit lies within the row cap, and the plan passes validation again.
#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "query/build.h"
#include "query/test_util.h"
#include "tools/args.h"

using namespace velmo;
using Json = nlohmann::json;

namespace {

struct Fixture {
  schema::SchemaModel model = query::TestModel();
  policy::Engine engine = query::TestEngine();
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The tool handlers read an argument object into a map in the same way.
Result<query::Arguments> objectOf(const std::optional<Json>& args) {
  query::Arguments out;
  if (!args || args->is_null()) return out;
  if (!args->is_object()) return Fail("expected a JSON object, got {}", args->type_name());
  for (const auto& [k, v] : args->items()) out[k] = v;
  return out;
}

void checkRead(const query::QueryPlan& plan, std::string_view table) {
  const auto& f = fixture();
  auto masked = [&](const std::string& c) { return !c.empty() && f.engine.IsMasked(table, c); };
  for (const auto& c : plan.Columns) fuzz::check(!masked(c), "masked column read", c);
  for (const auto& flt : plan.Filters) fuzz::check(!masked(flt.Column), "masked column filtered", flt.Column);
  for (const auto& o : plan.OrderBy) fuzz::check(!masked(o.Column), "masked column sorted", o.Column);
  if (plan.Agg) {
    fuzz::check(!masked(plan.Agg->Column), "masked column aggregated", plan.Agg->Column);
    for (const auto& g : plan.Agg->GroupBy) fuzz::check(!masked(g), "masked column grouped", g);
  }
  fuzz::check(plan.Limit >= 1 && plan.Limit <= f.engine.MaxRows(table), "limit within the row cap");
  fuzz::check(plan.Offset >= 0, "offset not negative");
  query::QueryPlan again = plan;
  fuzz::check(query::Validate(again, f.model, f.engine).has_value(), "built plan validates");
  fuzz::check(again == plan, "validation leaves a built plan unchanged");
}

void checkMutation(const query::MutationPlan& plan) {
  const auto& f = fixture();
  fuzz::check(query::ValidateMutation(plan, f.model, f.engine).has_value(), "built mutation validates");
}

void run(uint8_t selector, const std::optional<Json>& args) {
  static const char* kTables[] = {"users", "pairs", "secrets", "metrics", "notes", "hidden", "audit_view", "unlisted"};
  const auto& f = fixture();
  std::string table = kTables[(selector >> 3) % std::size(kTables)];
  switch (selector % 6) {
    case 0: {
      auto a = tools::decodeSearchArgs(args);
      if (!a) return;
      (void)tools::toJSON(*a).dump();
      auto plan = query::BuildSearch(f.model, f.engine, table, a->Filters.value_or(std::vector<query::FilterInput>{}),
                                     a->Limit, a->Offset, a->OrderBy.value_or(std::vector<query::OrderInput>{}));
      if (plan) checkRead(*plan, table);
      return;
    }
    case 1: {
      auto a = tools::decodeAggregateArgs(args);
      if (!a) return;
      (void)tools::toJSON(*a).dump();
      auto plan = query::BuildAggregate(f.model, f.engine, table, a->Function, a->Column,
                                        a->GroupBy.value_or(std::vector<std::string>{}),
                                        a->Filters.value_or(std::vector<query::FilterInput>{}),
                                        a->OrderBy.value_or(std::vector<query::OrderInput>{}), a->Limit, a->Offset);
      if (plan) checkRead(*plan, table);
      return;
    }
    case 2: {
      auto keys = objectOf(args);
      if (!keys) return;
      (void)tools::toJSON(*keys).dump();
      auto plan = query::BuildGetByPK(f.model, f.engine, table, *keys);
      if (plan) checkRead(*plan, table);
      return;
    }
    case 3: {
      auto values = objectOf(args);
      if (!values) return;
      auto plan = query::BuildCreate(f.model, f.engine, table, *values);
      if (plan) checkMutation(*plan);
      return;
    }
    case 4: {
      auto a = tools::decodeUpdateByPKArgs(args);
      if (!a) return;
      (void)tools::toJSON(*a).dump();
      auto plan = query::BuildUpdateByPK(f.model, f.engine, table, a->PK.value_or(query::Arguments{}),
                                         a->Values.value_or(query::Arguments{}));
      if (plan) checkMutation(*plan);
      return;
    }
    default: {
      auto keys = objectOf(args);
      if (!keys) return;
      auto plan = query::BuildSoftDeleteByPK(f.model, f.engine, table, *keys);
      if (plan) checkMutation(*plan);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = fuzz::asText(data + 1, size - 1);
  std::optional<Json> args;
  if (!text.empty()) {
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) return 0;
    args = std::move(doc);
  }
  run(data[0], args);
  return 0;
}
