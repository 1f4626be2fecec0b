// Desired-policy sync: pulls the control plane's policies, checks each against the
// configuration, its fingerprint, the policy rules and the live schema, stores what passes in
// the admin store, stores the disabled policy for a connector whose desired policy cannot be
// used, and reports every outcome back.
//
// Runs on the agent's loop thread, one pass at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adminstore/adminstore.h"
#include "base/context.h"
#include "base/error.h"
#include "cloudagent/state.h"
#include "cloudapi/cloudapi.h"
#include "config/config.h"
#include "schema/schema.h"

namespace velmo::cloudagent {

// Time for the introspection of one connector during a pass.
inline constexpr auto kSyncIntrospectLimit = std::chrono::seconds(30);

// What the last passes left in the store for each connector, so that a pass that finds the
// same policy and the same schema again does not ask for a rebuild (which would drop the open
// MCP sessions). Start with an empty one: the first pass then counts every outcome as a change.
struct SyncMemory {
  std::map<std::string, std::string> Outcome;  // connector id -> "applied <schema fp>" or "disabled"
};

struct SyncResult {
  std::vector<cloudapi::PolicyStatus> Statuses;  // one per desired policy processed, in order
  // True when the served connectors must be rebuilt: a policy or schema other than the one
  // last stored was applied, or a connector was disabled.
  bool Changed = false;
  Status Err;
};

SyncResult SyncDesiredPolicies(const Context& ctx, const config::Config& cfg, adminstore::Store& store,
                               const State& state, SyncMemory& memory);

// The disabled policy: row ceiling 100, 5-second statements, nothing exposed.
config::Policy disabledPolicy();
// Stores the disabled policy for the connector; errors are ignored.
void disableConnector(adminstore::Store& store, const std::string& connectorID);

// The compact JSON encoding of the schema model that the schema fingerprint is taken over.
std::string encodeSchemaModel(const schema::SchemaModel& model);
std::string schemaFingerprint(const schema::SchemaModel& model);

}  // namespace velmo::cloudagent
