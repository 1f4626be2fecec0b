// Policy documents in both stored forms (YAML and JSON): decoding never fails other than with an
// error; a decoded policy survives both encodings unchanged (the admin store and the control
// plane rely on that); a policy engine built from it over a small schema answers every query.
#include "config/policy.h"

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "policy/engine.h"
#include "query/test_util.h"

using namespace velmo;

namespace {

void roundTrips(const config::Policy& p) {
  std::string yaml = config::EncodeYAML(p);
  auto fromYAML = config::DecodePolicyYAML(yaml);
  fuzz::check(fromYAML.has_value(), "encoded YAML decodes", fromYAML ? "" : fromYAML.error().message());
  fuzz::check(*fromYAML == p, "YAML round trip", yaml);
  std::string json = config::ToJSON(p).dump();
  auto fromJSON = config::DecodePolicyJSON(json);
  fuzz::check(fromJSON.has_value(), "encoded JSON decodes", fromJSON ? "" : fromJSON.error().message());
  fuzz::check(*fromJSON == p, "JSON round trip", json);
}

void engine(config::Policy p) {
  static const schema::SchemaModel model = query::TestModel();
  (void)config::ValidatePolicyAgainstSchema("fuzz", p, model);
  (void)p.Validate();
  p.ApplyDefaults();
  policy::Engine e(p, model);
  for (const auto& t : model.Tables) {
    (void)e.VisibleColumns(t.Name);
    (void)e.MaxRows(t.Name);
    (void)e.CanCreate(t.Name);
    (void)e.CanUpdate(t.Name);
    (void)e.CanDelete(t.Name);
  }
  (void)e.ExposedTables();
  (void)e.ExposedProcedures();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::asText(data, size));
  if (auto p = config::DecodePolicyYAML(text)) {
    roundTrips(*p);
    engine(*p);
  }
  if (auto p = config::DecodePolicyJSON(text)) {
    roundTrips(*p);
    engine(*p);
  }
  return 0;
}
