#include "policy/live.h"

#include "base/strings.h"

namespace velmo::policy {

LiveEngine::LiveEngine(std::string connectorID, std::shared_ptr<const Engine> engine, int64_t version,
                       std::shared_ptr<IdentityPolicySource> source)
    : connectorID_(std::move(connectorID)), source_(std::move(source)), engine_(std::move(engine)), version_(version) {}

std::shared_ptr<const Engine> LiveEngine::cached(int64_t version) {
  std::lock_guard lock(mu_);
  return version == version_ ? engine_ : nullptr;
}

Result<std::shared_ptr<const Engine>> LiveEngine::Current(const Context& ctx) {
  auto context = [this] { return fmt::format("reading identity policies for connector {}", quote(connectorID_)); };
  // The counter is read before the policies: a change that lands in between is seen as a new
  // count by the next call, which reads the policies again.
  auto version = source_->IdentityPolicyVersion(ctx);
  if (!version) return Fail(version.error().Wrap(context()));
  if (auto e = cached(*version)) return e;

  std::lock_guard load(loadMu_);
  if (auto e = cached(*version)) return e;  // another call read them meanwhile
  auto identities = source_->ConnectorIdentityPolicies(ctx, connectorID_);
  if (!identities) return Fail(identities.error().Wrap(context()));
  auto roles = source_->ConnectorRolePolicies(ctx, connectorID_);
  if (!roles) return Fail(roles.error().Wrap(context()));
  std::shared_ptr<const Engine> base;
  {
    std::lock_guard lock(mu_);
    base = engine_;
  }
  auto next = std::make_shared<Engine>(*base);
  next->WithIdentities(*identities).WithRoles(*roles);
  std::lock_guard lock(mu_);
  engine_ = next;
  version_ = *version;
  return std::shared_ptr<const Engine>(std::move(next));
}

}  // namespace velmo::policy
