// A connector's engine kept current with the identity policies of the admin store.
//
// The connector's own policy and schema change only when the connector set is rebuilt (start-up,
// reload). Roles, grants, table permissions, identities and bindings may change at any time
// through the administration commands of another process; a LiveEngine notices through the
// store's change counter and rebuilds the engine with the identity policies read anew, so a
// change takes effect on the next call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/policy.h"
#include "policy/engine.h"

namespace velmo::policy {

// Where identity policies come from (the admin store). Thread-safety: implementations may be
// called from several threads at once.
class IdentityPolicySource {
 public:
  virtual ~IdentityPolicySource() = default;
  // A counter that differs whenever an identity policy may have changed; only equality counts.
  virtual Result<int64_t> IdentityPolicyVersion(const Context& ctx) = 0;
  // The identity policies of one connector (identity name -> restrictions).
  virtual Result<std::map<std::string, config::IdentityPolicy>> ConnectorIdentityPolicies(
      const Context& ctx, const std::string& connectorID) = 0;
  // The grants of every role on one connector (role name -> restrictions), for callers that act
  // under a role. A source without roles has none, and such callers may do nothing.
  virtual Result<std::map<std::string, config::IdentityPolicy>> ConnectorRolePolicies(
      const Context& /*ctx*/, const std::string& /*connectorID*/) {
    return std::map<std::string, config::IdentityPolicy>{};
  }
};

// Thread-safe: any number of calls may ask for the current engine at once; at most one of them
// reads the identity policies when the counter moved.
class LiveEngine {
 public:
  // engine: the connector's engine built with the identity policies that were current when the
  // source's counter read version (read before the policies).
  LiveEngine(std::string connectorID, std::shared_ptr<const Engine> engine, int64_t version,
             std::shared_ptr<IdentityPolicySource> source);

  // The engine with the identity policies as the store holds them now: the cached one while the
  // counter is unchanged, else one rebuilt from the connector's policy and schema with the
  // identity policies read anew. Fails when the counter or the policies cannot be read; the
  // caller must then refuse the call ("reading identity policies for connector %q: %w").
  Result<std::shared_ptr<const Engine>> Current(const Context& ctx);

  const std::string& ConnectorID() const { return connectorID_; }

 private:
  std::shared_ptr<const Engine> cached(int64_t version);

  const std::string connectorID_;
  const std::shared_ptr<IdentityPolicySource> source_;
  std::mutex loadMu_;  // held while identity policies are read, so one caller reads them
  std::mutex mu_;
  std::shared_ptr<const Engine> engine_;  // guarded by mu_
  int64_t version_;                       // guarded by mu_
};

}  // namespace velmo::policy
