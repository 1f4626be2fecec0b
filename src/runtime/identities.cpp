/*
 * Hands the policy code a view of the admin store and reports at start-up which enabled identities
 * have no role. The adapter passes each query straight to the store and keeps no copy, so it has
 * nothing of its own to refresh after a change.
 */
#include "runtime/identities.h"

#include "base/log.h"

namespace velmo::runtime {
namespace {

// How many unbound identities the start-up line names; the count covers them all.
constexpr size_t kNamedUnbound = 10;

class StoreIdentityPolicies : public policy::IdentityPolicySource {
 public:
  explicit StoreIdentityPolicies(adminstore::Store& store) : store_(store) {}

  Result<int64_t> IdentityPolicyVersion(const Context& ctx) override { return store_.IdentityPolicyVersion(ctx); }

  Result<std::map<std::string, config::IdentityPolicy>> ConnectorIdentityPolicies(
      const Context& ctx, const std::string& connectorID) override {
    return store_.ConnectorIdentityPolicies(ctx, connectorID);
  }

  Result<std::map<std::string, config::IdentityPolicy>> ConnectorRolePolicies(const Context& ctx,
                                                                              const std::string& connectorID) override {
    return store_.ConnectorRolePolicies(ctx, connectorID);
  }

 private:
  adminstore::Store& store_;
};

}  // namespace

std::shared_ptr<policy::IdentityPolicySource> adminIdentityPolicies(adminstore::Store& store) {
  return std::make_shared<StoreIdentityPolicies>(store);
}

void logUnboundIdentities(const Context& ctx, adminstore::Store& store) {
  auto identities = store.ListIdentities(ctx);
  if (!identities) {
    // A failed listing ends here with a warning; the caller gets no error, so start-up goes on.
    log::Warn("cannot count identities without a role", {{"error", identities.error()}});
    return;
  }
  uint64_t unbound = 0;
  std::string names;
  for (const auto& i : *identities) {
    if (!i.Enabled || !i.Role.empty()) continue;
    // Counts first, so the tenth name is still added and the eleventh is counted without being
    // named.
    if (++unbound <= kNamedUnbound) names += (names.empty() ? "" : ",") + i.Name;
  }
  // With 12 such identities the line shows ten names, then ",...", and unbound is 12.
  if (unbound > kNamedUnbound) names += ",...";
  log::Info("identities without a role are unrestricted", {{"unbound", unbound}, {"names", names}});
}

}  // namespace velmo::runtime
