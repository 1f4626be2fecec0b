// The admin store as the live source of identity policies for a running server.
#pragma once

#include <memory>

#include "adminstore/adminstore.h"
#include "policy/live.h"

namespace velmo::runtime {

// Identity policies and their change counter read from store, which must outlive the result.
std::shared_ptr<policy::IdentityPolicySource> adminIdentityPolicies(adminstore::Store& store);

// Logs INFO "identities without a role are unrestricted" with `unbound` (how many enabled
// identities have no role) and `names` (the first of them), so an operator sees at start-up
// who may use everything a connector exposes. A failure to list them is logged as WARN.
void logUnboundIdentities(const Context& ctx, adminstore::Store& store);

}  // namespace velmo::runtime
