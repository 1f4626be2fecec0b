/*
 * Fetches the desired policies and takes each through a chain of checks, ending with a live
 * introspection, before it may replace what the admin store holds. A policy that fails a check has
 * the disabled policy stored in its place, unless the pass itself was cancelled. SyncMemory
 * outlives the pass and, together with a fresh read of the store, decides whether an outcome
 * counts as a change. The schema encoders feed the schema fingerprint, so a change to their keys,
 * order or null handling makes every connector look as if its schema had changed.
 */
#include "cloudagent/sync.h"

#include "base/json.h"
#include "cloudagent/client.h"
#include "driver/driver.h"

namespace velmo::cloudagent {
namespace {

using cloudapi::DesiredPolicy;
using cloudapi::PolicyStatus;

// An empty list becomes null, not []; two items a and b become ["a","b"].
void appendStrings(std::string& out, const std::vector<std::string>& items) {
  if (items.empty()) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    appendJSONString(out, items[i]);
  }
  out.push_back(']');
}

// Writes a list of records with fn, or null when empty.
template <typename T, typename Fn>
void appendList(std::string& out, const std::vector<T>& items, Fn fn) {
  // fn appends its record to the buffer it captured, which must be this same out, because the
  // brackets and commas go there.
  if (items.empty()) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    fn(items[i]);
  }
  out.push_back(']');
}

// Columns and keys are written in the order the model holds them, so the same columns in another
// order give another fingerprint.
void appendTable(std::string& out, const schema::Table& t) {
  out += "{\"Name\":";
  appendJSONString(out, t.Name);
  out += ",\"Comment\":";
  appendJSONString(out, t.Comment);
  out += ",\"Kind\":";
  appendJSONString(out, schema::ToString(t.Kind));
  out += ",\"Columns\":";
  appendList(out, t.Columns, [&](const schema::Column& c) {
    out += "{\"Name\":";
    appendJSONString(out, c.Name);
    out += ",\"Comment\":";
    appendJSONString(out, c.Comment);
    out += ",\"Type\":";
    appendJSONString(out, schema::ToString(c.Type));
    out += c.Nullable ? ",\"Nullable\":true" : ",\"Nullable\":false";
    out += ",\"MaxLength\":" + std::to_string(c.MaxLength) + "}";
  });
  out += ",\"PrimaryKey\":";
  appendStrings(out, t.PrimaryKey);
  out += ",\"ForeignKeys\":";
  appendList(out, t.ForeignKeys, [&](const schema::ForeignKey& fk) {
    out += "{\"Columns\":";
    appendStrings(out, fk.Columns);
    out += ",\"RefTable\":";
    appendJSONString(out, fk.RefTable);
    out += ",\"RefColumns\":";
    appendStrings(out, fk.RefColumns);
    out.push_back('}');
  });
  out.push_back('}');
}

void appendProcedure(std::string& out, const schema::Procedure& p) {
  out += "{\"Name\":";
  appendJSONString(out, p.Name);
  out += ",\"Comment\":";
  appendJSONString(out, p.Comment);
  out += ",\"Params\":";
  appendList(out, p.Params, [&](const schema::ProcedureParam& pp) {
    out += "{\"Name\":";
    appendJSONString(out, pp.Name);
    out += ",\"Type\":";
    appendJSONString(out, schema::ToString(pp.Type));
    out += pp.Nullable ? ",\"Nullable\":true}" : ",\"Nullable\":false}";
  });
  out.push_back('}');
}

// The pointer leads into connectors, so the vector must stay alive and unchanged while it is used.
// With duplicate ids the first one wins.
const config::Connector* findConnector(const std::vector<config::Connector>& connectors, const std::string& id) {
  for (const auto& c : connectors)
    if (c.ID == id) return &c;
  return nullptr;
}

Result<schema::SchemaModel> introspect(const Context& ctx, const config::Connector& c) {
  // Opening the driver and introspecting share this one limit; they do not get 30 seconds each.
  Context limited = Context::WithTimeout(ctx, kSyncIntrospectLimit);
  auto drv = driver::New(c.Database, limited);
  if (!drv) return Fail(drv.error());
  auto model = (*drv)->Introspect(limited);
  (*drv)->Close();
  return model;
}

// Whether the store holds want for the connector.
bool storeHolds(const Context& ctx, adminstore::Store& store, const std::string& id, const config::Policy& want) {
  // A failed read, no stored policy and a different policy all count as not held, which leads the
  // callers to write again.
  auto held = store.ConnectorPolicy(ctx, id);
  return held && *held && **held == want;
}

class Pass {
 public:
  Pass(const Context& ctx, adminstore::Store& store, SyncMemory& memory) : ctx_(ctx), store_(store), memory_(memory) {}

  // The failure of one desired policy; empty when it was applied and stored.
  std::string apply(const config::Connector& c, const DesiredPolicy& d, PolicyStatus& st) {
    auto policy = config::DecodePolicyJSON(d.Policy);
    if (!policy) return disable(c.ID, "desired policy is invalid JSON: " + policy.error().message());
    // The digest covers the raw policy text, so the same JSON with other spacing is refused.
    if (cloudapi::fingerprint(d.Policy) != d.PolicyFingerprint)
      return disable(c.ID, "desired policy fingerprint does not match payload");
    // Defaults go in before validation and before the comparison with the store, which holds
    // policies with their defaults filled in.
    policy->ApplyDefaults();
    if (auto v = policy->Validate(); !v) return disable(c.ID, v.error().message());
    // The database is contacted only once the checks that need nothing but the payload have
    // passed.
    auto model = introspect(ctx_, c);
    if (!model) return disable(c.ID, model.error().message());
    if (auto v = config::ValidatePolicyAgainstSchema(c.ID, *policy, *model); !v)
      return disable(c.ID, v.error().message());
    // Set after the last check that can disable the connector, so those rejections report an empty
    // schema fingerprint.
    st.SchemaFingerprint = schemaFingerprint(*model);
    std::string outcome = "applied " + st.SchemaFingerprint;
    // Both halves are needed: the outcome reveals a changed schema, the store a changed policy.
    // For a connector not seen before, operator[] adds an empty outcome, which never matches.
    if (memory_.Outcome[c.ID] == outcome && storeHolds(ctx_, store_, c.ID, *policy)) return "";
    // A failed write leaves the memory and changed_ alone and does not disable the connector, so
    // the next pass tries again.
    if (auto stored = store_.SetConnectorPolicy(ctx_, c.ID, *policy); !stored) return stored.error().message();
    memory_.Outcome[c.ID] = outcome;
    changed_ = true;
    return "";
  }

  bool changed() const { return changed_; }

 private:
  std::string disable(const std::string& id, std::string why) {
    // A pass cut short by shutdown says nothing about the policy: the connector stays as it is.
    if (ctx_.Done()) return why;
    // disableConnector drops write errors, so the memory may say "disabled" when nothing was
    // stored. Reading the store as well makes the next pass repeat the write.
    if (memory_.Outcome[id] != "disabled" || !storeHolds(ctx_, store_, id, disabledPolicy())) {
      disableConnector(store_, id);
      memory_.Outcome[id] = "disabled";
      changed_ = true;
    }
    return why;
  }

  // The store and the memory are held by reference and must outlive the Pass. changed_ is never
  // reset, so one changed connector marks the whole pass.
  Context ctx_;
  adminstore::Store& store_;
  SyncMemory& memory_;
  bool changed_ = false;
};

}  // namespace

// storeHolds compares whole policies, so each call must return an equal value; otherwise a
// disabled connector would count as changed on every pass.
config::Policy disabledPolicy() {
  config::Policy p;
  p.DefaultMaxRows = config::kDefaultMaxRows;
  p.QueryTimeout = config::kDefaultQueryTimeout;
  return p;
}

// The background context keeps the write independent of the pass's own context.
void disableConnector(adminstore::Store& store, const std::string& connectorID) {
  (void)store.SetConnectorPolicy(Context::Background(), connectorID, disabledPolicy());
}

std::string encodeSchemaModel(const schema::SchemaModel& model) {
  std::string out = "{\"Tables\":";
  appendList(out, model.Tables, [&](const schema::Table& t) { appendTable(out, t); });
  out += ",\"Procedures\":";
  appendList(out, model.Procedures, [&](const schema::Procedure& p) { appendProcedure(out, p); });
  out.push_back('}');
  return out;
}

std::string schemaFingerprint(const schema::SchemaModel& model) {
  return cloudapi::fingerprint(encodeSchemaModel(model));
}

SyncResult SyncDesiredPolicies(const Context& ctx, const config::Config& cfg, adminstore::Store& store,
                               const State& state, SyncMemory& memory) {
  SyncResult result;
  auto desired = FetchDesiredState(ctx, state);
  // Nothing has been touched yet: a failed fetch leaves each connector with the policy it has.
  if (!desired) {
    result.Err = Fail(desired.error());
    return result;
  }
  auto connectors = cfg.EffectiveConnectors();
  Pass pass(ctx, store, memory);
  for (const auto& d : *desired) {
    // The status starts as rejected with applied version 0, and only success raises it. The values
    // are positional and must follow the member order of PolicyStatus.
    PolicyStatus st{state.AgentID, d.ConnectorID, d.Version, 0, cloudapi::kPolicyRejected, "", d.PolicyFingerprint, "",
                    now()};
    const config::Connector* c = findConnector(connectors, d.ConnectorID);
    st.Error = c ? pass.apply(*c, d, st) : "connector is not configured on this agent";
    // Tested before the status is recorded, so an entry cut short is neither listed nor reported.
    // Changed is still passed on, because earlier entries may have been stored.
    if (ctx.Done()) {
      result.Changed = pass.changed();
      result.Err = Fail(ctx.Err().Wrap("desired policy sync interrupted"));
      return result;
    }
    if (c && st.Error.empty()) {
      st.Status = cloudapi::kPolicyApplied;
      st.AppliedVersion = d.Version;
      result.Statuses.push_back(st);
      // A failed report of an applied policy ends the pass, leaving later entries unprocessed. The
      // status was added before the report, so the result still lists it.
      if (auto reported = ReportPolicyStatus(ctx, state, st); !reported) {
        result.Changed = pass.changed();
        result.Err = reported;
        return result;
      }
      continue;
    }
    // Unlike an applied one, a rejection whose report fails does not stop the loop.
    result.Statuses.push_back(st);
    (void)ReportPolicyStatus(ctx, state, st);
  }
  result.Changed = pass.changed();
  return result;
}

}  // namespace velmo::cloudagent
