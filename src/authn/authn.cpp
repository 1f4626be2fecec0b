/*
 * Builds the one verifier that checks tokens by API key, by OIDC or by both. BuildVerifier
 * assembles the enabled methods into a chain, which tries them in order until one accepts the
 * token. The OIDC verifier can be wrapped so that a subject it accepts is also looked up among the
 * known identities, and a configured policy decides about the unknown ones. When all refuse, the
 * chain uses HasForm to choose which refusal to report.
 */
#include "authn/authn.h"

#include "authn/oidc.h"
#include "base/strings.h"

namespace velmo::authn {
namespace {

class Chain : public Verifier {
 public:
  explicit Chain(std::vector<std::shared_ptr<const Verifier>> chain) : chain_(std::move(chain)) {}

  // The first success ends the search; any failure, a failed lookup included, moves on to the next
  // verifier. For a revoked "velmo_" key in a chain of API key and OIDC, both refuse, and the API
  // key error is returned because that verifier claims the form.
  Result<TokenInfo> Verify(const Context& ctx, const std::string& token) const override {
    // Returned as it is only when the chain is empty; otherwise the loop overwrites it.
    Result<TokenInfo> last = Fail(invalidToken("no verifier configured"));
    std::optional<Error> ofForm;  // the refusal of the verifier whose form the token has
    for (const auto& v : chain_) {
      last = v->Verify(ctx, token);
      if (last) return last;
      if (!ofForm && v->HasForm(token)) ofForm = last.error();
    }
    if (ofForm) return Fail(std::move(*ofForm));
    return last;
  }

 private:
  std::vector<std::shared_ptr<const Verifier>> chain_;
};

class SubjectMapper : public Verifier {
 public:
  SubjectMapper(std::shared_ptr<const Verifier> inner, IdentityLookup identities, std::string unknown)
      : inner_(std::move(inner)), identities_(std::move(identities)), unknown_(std::move(unknown)) {}

  Result<TokenInfo> Verify(const Context& ctx, const std::string& token) const override {
    auto info = inner_->Verify(ctx, token);
    if (!info) return info;
    auto known = identities_(ctx, info->UserID);
    if (!known) return Fail(known.error().Wrap(fmt::format("looking up identity {}", quote(info->UserID))));
    // An identity of another kind under the same name doesn't count as known and falls under the
    // policy below.
    if (*known && (*known)->Kind == "oidc") return info;
    if (unknown_.starts_with("role:")) {
      // Drops the 5 characters of "role:", so "role:viewer" gives the role "viewer".
      info->Role = unknown_.substr(5);
    } else if (unknown_ == "unrestricted") {
      info->Role = "";
    } else {
      // Every other policy value ends here, so a misspelled one denies too.
      return Fail(Error(fmt::format("identity {} is not an OIDC identity of this server (auth.oidc.unknown_subjects "
                                    "is deny); ask an administrator to create it with --kind oidc",
                                    quote(info->UserID)),
                        ErrorKind::kForbidden));
    }
    return info;
  }

  // Forwarded so that the chain can still pick the wrapped verifier's refusal.
  bool HasForm(std::string_view token) const override { return inner_->HasForm(token); }

 private:
  std::shared_ptr<const Verifier> inner_;
  IdentityLookup identities_;
  std::string unknown_;
};

}  // namespace

std::shared_ptr<const Verifier> Combine(std::vector<std::shared_ptr<const Verifier>> chain) {
  return std::make_shared<Chain>(std::move(chain));
}

std::shared_ptr<const Verifier> MapOIDCSubjects(std::shared_ptr<const Verifier> oidc, IdentityLookup identities,
                                                std::string unknownSubjects) {
  return std::make_shared<SubjectMapper>(std::move(oidc), std::move(identities), std::move(unknownSubjects));
}

Result<std::shared_ptr<const Verifier>> BuildVerifier(const Context& ctx, bool enabled,
                                                      const std::optional<config::OIDCConfig>& oidc,
                                                      APIKeyLookup lookup, IdentityLookup identities) {
  // Disabled is a success holding a null pointer, so callers must test the pointer as well as the
  // result.
  if (!enabled) return std::shared_ptr<const Verifier>();
  std::vector<std::shared_ptr<const Verifier>> chain;
  // API keys come first, so a token they accept never reaches the OIDC verifier.
  if (lookup) chain.push_back(NewAPIKeyVerifier(std::move(lookup)));
  if (oidc) {
    auto v = NewOIDCVerifier(ctx, *oidc);
    if (!v) return Fail(v.error().Wrap("building OIDC verifier"));
    if (identities)
      chain.push_back(
          MapOIDCSubjects(*v, std::move(identities), oidc->UnknownSubjects.empty() ? "deny" : oidc->UnknownSubjects));
    else
      chain.push_back(*v);
  }
  if (chain.empty())
    return Fail(
        "auth.enabled is true but no verification method is available (no auth.oidc configured and no admin "
        "store to check API keys against)");
  return Combine(std::move(chain));
}

}  // namespace velmo::authn
