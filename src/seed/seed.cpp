/*
 * Loads a YAML seed into the admin store and decides at boot whether that should happen at all.
 * seedAtBoot looks at the file and the store, then hands over to applySeedFile, which decodes the
 * whole text before the first write and passes the entries one by one to the apply helpers. Those
 * share a list of what was written, which the boot path logs when a run fails. Nothing is rolled
 * back, so the order of the steps decides what a failed run leaves.
 */
#include "seed/seed.h"

#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "authn/authn.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/policy_yaml.h"
#include "config/yaml_decode.h"
#include "driver/driver.h"

namespace velmo::seed {
namespace {

using namespace config::yamlutil;
using Fields = std::map<std::string, FieldDecoder, std::less<>>;

// The path p grows by one key at each level, so an error deep in the file names its place, such as
// roles.support.connectors.shop.allowed_tables. The lambdas hold p and c by reference and are
// usable only during this call.
Status decodeRoleConnector(const YAML::Node& n, const std::string& p, SeedRoleConnector& c) {
  return DecodeMap(
      n, p, false,
      Fields{{"allowed_tables",
              [&](const YAML::Node& v) { return ToStringList(v, p + ".allowed_tables", c.AllowedTables); }},
             {"allowed_procedures",
              [&](const YAML::Node& v) { return ToStringList(v, p + ".allowed_procedures", c.AllowedProcedures); }},
             {"table_permissions", [&](const YAML::Node& v) {
                return DecodeNamedMap(v, p + ".table_permissions", c.TablePermissions, config::DecodeTableVerbsNode);
              }}});
}

Status decodeRole(const YAML::Node& n, const std::string& p, SeedRole& r) {
  return DecodeMap(
      n, p, false,
      Fields{{"description", [&](const YAML::Node& v) { return ToString(v, p + ".description", r.Description); }},
             {"read_only", [&](const YAML::Node& v) { return ToBool(v, p + ".read_only", r.ReadOnly); }},
             {"reports",
              [&](const YAML::Node& v) -> Status {
                // The level is read as text first and then parsed, so a wrong word such as "most"
                // fails here with the accepted values listed. When the key is absent this never
                // runs and the role keeps kOwn.
                std::string text;
                if (auto st = ToString(v, p + ".reports", text); !st) return st;
                auto level = adminstore::ParseReportsAccess(text);
                if (!level) return Fail("{}.reports must be none, own or all (got {})", p, quote(text));
                r.Reports = *level;
                return {};
              }},
             {"connectors", [&](const YAML::Node& v) {
                return DecodeNamedMap(v, p + ".connectors", r.Connectors, decodeRoleConnector);
              }}});
}

Status decodeIdentity(const YAML::Node& n, const std::string& p, SeedIdentity& i) {
  return DecodeMap(
      n, p, false,
      Fields{{"kind", [&](const YAML::Node& v) { return ToString(v, p + ".kind", i.Kind); }},
             {"role", [&](const YAML::Node& v) { return ToString(v, p + ".role", i.Role); }},
             {"api_key_token", [&](const YAML::Node& v) { return ToString(v, p + ".api_key_token", i.APIKeyToken); }}});
}

// What a run wrote so far, for the report of a run that stopped part way.
using Written = std::vector<std::string>;

// Takes the policy by value because the defaults are filled into this copy, and the copy is what
// gets stored. The checks run from cheap to costly: the policy alone, the connector's name, then
// the live schema. The store is written only after all of them pass.
Status applyPolicy(const Context& ctx, const config::Config& cfg, adminstore::Store& store, const std::string& id,
                   config::Policy policy, std::ostream& out, Written& written) {
  // Defaults come before validation so that a limit left out of the seed is judged by its default.
  // An explicit bad value such as default_max_rows: -5 is kept and then rejected.
  policy.ApplyDefaults();
  if (auto st = policy.Validate(); !st)
    return Fail(st.error().Wrap(fmt::format("seed policy for connector {}", quote(id))));
  // Holds a copy, so the connector outlives the loop over EffectiveConnectors(). The loop does not
  // stop at a match: with two entries of the same ID the later one would be used.
  std::optional<config::Connector> connector;
  for (const auto& c : cfg.EffectiveConnectors())
    if (c.ID == id) connector = c;
  if (!connector) return Fail("seed policy references unknown connector {}", quote(id));
  auto drv = driver::New(connector->Database, ctx);
  if (!drv) return Fail(drv.error().Wrap(fmt::format("connecting to connector {} for seed validation", quote(id))));
  // The driver is closed before the result is looked at, so a failed introspection closes it too.
  // The model is read after that and must not depend on the open connection.
  auto model = (*drv)->Introspect(ctx);
  (*drv)->Close();
  if (!model) return Fail(model.error().Wrap(fmt::format("introspecting connector {} for seed validation", quote(id))));
  if (auto st = config::ValidatePolicyAgainstSchema(id, policy, *model); !st) return st;
  if (auto st = store.SetConnectorPolicy(ctx, id, policy); !st) return st;
  written.push_back(fmt::format("policy for connector {}", quote(id)));
  out << "policy applied for connector " << quote(id) << "\n";
  return {};
}

Status applyRole(const Context& ctx, adminstore::Store& store, const std::string& name, const SeedRole& role,
                 std::ostream& out, Written& written) {
  if (auto st = store.CreateRole(ctx, name, role.Description, role.ReadOnly); !st) return st;
  // For kOwn no call is made, so such a role keeps the level that CreateRole gave it.
  if (role.Reports != adminstore::ReportsAccess::kOwn)
    if (auto st = store.SetRoleReports(ctx, name, role.Reports); !st) return st;
  // Recorded before the grants, because a grant that fails below leaves the role in the store. The
  // "seeded" line waits until all grants have succeeded, so the two reports can differ.
  written.push_back(fmt::format("role {}", quote(name)));
  for (const auto& [connector, grants] : role.Connectors) {
    for (const auto& t : grants.AllowedTables)
      if (auto st = store.GrantTable(ctx, name, connector, t); !st) return st;
    for (const auto& p : grants.AllowedProcedures)
      if (auto st = store.GrantProcedure(ctx, name, connector, p); !st) return st;
    for (const auto& [table, verbs] : grants.TablePermissions)
      if (auto st = store.SetTablePermission(ctx, name, connector, table, verbs); !st) return st;
  }
  out << "role " << quote(name) << " seeded\n";
  return {};
}

Status applyIdentity(const Context& ctx, adminstore::Store& store, const std::string& name, const SeedIdentity& id,
                     std::ostream& out, Written& written) {
  // The identity must exist before a role or key can be attached to it, and it is recorded at once
  // because a failed binding or key does not remove it.
  if (auto st = store.CreateIdentity(ctx, name, id.Kind); !st) return st;
  written.push_back(fmt::format("identity {}", quote(name)));
  if (!id.Role.empty())
    if (auto st = store.BindRole(ctx, name, id.Role); !st) return st;
  // The token is hashed here, so the store receives no plain text. An empty token, which an unset
  // environment reference also produces, creates no key.
  if (!id.APIKeyToken.empty())
    if (auto st = store.CreateAPIKey(ctx, name, authn::hashToken(id.APIKeyToken), "seeded"); !st) return st;
  out << "identity " << quote(name) << " seeded\n";
  return {};
}

}  // namespace

Result<SeedFile> DecodeSeedFile(const std::string& text) {
  auto doc = ParseOptionalDocument(text);
  if (!doc) return Fail(doc.error());
  SeedFile s;
  auto policy = [](const YAML::Node& n, const std::string& p, config::Policy& out) {
    return config::DecodePolicyNode(n, p, out);
  };
  // The root has an empty path and each section passes its bare name, so messages start with
  // "roles.r" and not with a dot.
  auto st = DecodeMap(
      *doc, "", false,
      Fields{{"policies", [&](const YAML::Node& v) { return DecodeNamedMap(v, "policies", s.Policies, policy); }},
             {"roles", [&](const YAML::Node& v) { return DecodeNamedMap(v, "roles", s.Roles, decodeRole); }},
             {"identities",
              [&](const YAML::Node& v) { return DecodeNamedMap(v, "identities", s.Identities, decodeIdentity); }}});
  if (!st) return Fail(st.error());
  return s;
}

Status applySeedFile(const Context& ctx, const config::Config& cfg, adminstore::Store& store, const std::string& path,
                     std::ostream& out, std::vector<std::string>* written) {
  Written local;
  // Gives the helpers a list to append to whether or not the caller wants one. A caller's list is
  // not cleared first, so entries it already holds stay in front.
  Written& w = written != nullptr ? *written : local;
  auto raw = ReadFile(path);
  if (!raw) return Fail(raw.error().Wrap(fmt::format("reading seed file {}", quote(path))));
  // References are replaced in the raw text before YAML sees it, so a variable can supply a number
  // or a list as well as a string. A text that fails to decode ends the run with the store
  // untouched.
  auto seed = DecodeSeedFile(expandEnv(*raw));
  if (!seed) return Fail(seed.error().Wrap(fmt::format("parsing seed file {}", quote(path))));
  // Policies first so that grants find them, roles before identities so that bindings do.
  for (const auto& [id, policy] : seed->Policies)
    if (auto st = applyPolicy(ctx, cfg, store, id, policy, out, w); !st) return st;
  for (const auto& [name, role] : seed->Roles)
    if (auto st = applyRole(ctx, store, name, role, out, w); !st) return st;
  for (const auto& [name, identity] : seed->Identities)
    if (auto st = applyIdentity(ctx, store, name, identity, out, w); !st) return st;
  return {};
}

std::string partialSeedNote(const std::vector<std::string>& written) {
  std::string out;
  // The separator goes in front of every entry but the first, which is recognised by out still
  // being empty, so no trailing comma needs trimming.
  for (const auto& w : written) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// A bare "config.yaml" has an empty parent path, which gives ".velmo-init-token" relative to the
// working directory.
std::string initTokenPath(const std::string& configPath) {
  return (std::filesystem::path(configPath).parent_path() / ".velmo-init-token").string();
}

Status checkFirstBootRefusal(const std::string& configPath) {
  std::string path = initTokenPath(configPath);
  struct stat st {};
  // Only existence counts; the file's type and content are not examined, so an empty file refuses
  // the start as well.
  if (stat(path.c_str(), &st) != 0) return {};
  return Fail(
      "initial credential file {} still exists from a previous 'velmo auth init' \u2014 copy the token somewhere safe "
      "(a secrets manager, password manager, etc.) and delete this file before starting the server",
      quote(path));
}

Status seedAtBoot(const Context& ctx, const config::Config& cfg, adminstore::Store& store,
                  const std::string& seedPath) {
  std::error_code ec;
  // With ec, a missing file returns false and leaves ec clear, while other failures set it. Only
  // the first case is a skip; the others carry on to the steps below.
  if (!std::filesystem::exists(seedPath, ec) && !ec) {
    log::Info(
        "--seed file not found; skipping (this is normal for a real deployment \u2014 run 'velmo auth init' instead)",
        {{"file", seedPath}});
    return {};
  }
  auto empty = store.IsEmpty(ctx);
  if (!empty) return Fail(empty.error().Wrap("checking whether the admin store is empty before --seed"));
  // This check lets the server restart with the same --seed flag: applying the file again would
  // fail at the first role that already exists.
  if (!*empty) {
    log::Info("admin store already has data; --seed skipped", {{"file", seedPath}});
    return {};
  }
  std::vector<std::string> written;
  if (auto st = applySeedFile(ctx, cfg, store, seedPath, std::cout, &written); !st) {
    std::cout.flush();
    // The store is no longer empty: the next start skips the seed, so say what it holds.
    if (!written.empty())
      log::Warn("--seed stopped part way; what it wrote stays in the admin store",
                {{"file", seedPath}, {"written", partialSeedNote(written)}});
    return Fail(st.error().Wrap(fmt::format("applying --seed {}", quote(seedPath))));
  }
  std::cout.flush();
  log::Info("admin store was empty; applied --seed", {{"file", seedPath}});
  return {};
}

}  // namespace velmo::seed
