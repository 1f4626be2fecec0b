#include "authn/authn.h"

#include "authn/oidc.h"

namespace velmo::authn {
namespace {

class Chain : public Verifier {
 public:
  explicit Chain(std::vector<std::shared_ptr<const Verifier>> chain) : chain_(std::move(chain)) {}

  Result<TokenInfo> Verify(const Context& ctx, const std::string& token) const override {
    Result<TokenInfo> last = Fail(invalidToken("no verifier configured"));
    for (const auto& v : chain_) {
      last = v->Verify(ctx, token);
      if (last) return last;
    }
    return last;
  }

 private:
  std::vector<std::shared_ptr<const Verifier>> chain_;
};

}  // namespace

std::shared_ptr<const Verifier> Combine(std::vector<std::shared_ptr<const Verifier>> chain) {
  return std::make_shared<Chain>(std::move(chain));
}

Result<std::shared_ptr<const Verifier>> BuildVerifier(const Context& ctx, bool enabled,
                                                      const std::optional<config::OIDCConfig>& oidc,
                                                      APIKeyLookup lookup) {
  if (!enabled) return std::shared_ptr<const Verifier>();
  std::vector<std::shared_ptr<const Verifier>> chain;
  if (lookup) chain.push_back(NewAPIKeyVerifier(std::move(lookup)));
  if (oidc) {
    auto v = NewOIDCVerifier(ctx, *oidc);
    if (!v) return Fail(v.error().Wrap("building OIDC verifier"));
    chain.push_back(*v);
  }
  if (chain.empty())
    return Fail(
        "auth.enabled is true but no verification method is available (no auth.oidc configured and no admin "
        "store to check API keys against)");
  return Combine(std::move(chain));
}

}  // namespace velmo::authn
