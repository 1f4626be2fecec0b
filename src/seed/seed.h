// Seed files: a YAML document of connector policies, roles with their grants and identities with
// optional role bindings and API key tokens, applied to an admin store in that order. Also the
// initial credential file that the first-boot wizard leaves beside the configuration, which
// keeps the server from starting until the operator has removed it.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "adminstore/adminstore.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/policy.h"

namespace velmo::seed {

struct SeedRoleConnector {
  std::vector<std::string> AllowedTables;
  std::vector<std::string> AllowedProcedures;
  std::map<std::string, config::TableVerbs> TablePermissions;
};

struct SeedRole {
  std::string Description;
  bool ReadOnly = false;
  adminstore::ReportsAccess Reports = adminstore::ReportsAccess::kOwn;  // "reports: none|own|all"
  std::map<std::string, SeedRoleConnector> Connectors;                  // connector id -> grants
};

struct SeedIdentity {
  std::string Kind;
  std::string Role;         // empty: no binding
  std::string APIKeyToken;  // empty: no key; only its hash is ever stored
};

// Maps are visited in key order.
struct SeedFile {
  std::map<std::string, config::Policy> Policies;  // connector id -> policy, as written
  std::map<std::string, SeedRole> Roles;
  std::map<std::string, SeedIdentity> Identities;
};

// Decodes seed text (environment references already expanded) leniently: unknown keys are
// ignored, values of the wrong kind are errors naming the line and key. Empty text is an empty
// seed.
Result<SeedFile> DecodeSeedFile(const std::string& text);

// Reads the file at path, expands $NAME/${NAME} references as the configuration file does,
// decodes it, and writes it into store: policies (defaulted, validated, checked against the
// connector's introspected schema), then roles with their grants and table permissions, then
// identities with bindings and hashed tokens. Connectors are looked up in cfg and contacted with
// ctx. One progress line per item goes to out. The first error (returned unchanged from the
// store) ends it; what was written before stays written, and each policy, role and identity
// written is appended to *written when given (a role is listed once created, even when one of
// its grants then fails).
Status applySeedFile(const Context& ctx, const config::Config& cfg, adminstore::Store& store, const std::string& path,
                     std::ostream& out, std::vector<std::string>* written = nullptr);

// The written entries of a run as one line: `policy for connector "a", role "r"`.
std::string partialSeedNote(const std::vector<std::string>& written);

// The initial credential file: ".velmo-init-token" in the configuration file's directory.
std::string initTokenPath(const std::string& configPath);

// Fails with the first-boot refusal when the initial credential file exists beside the
// configuration file. The server checks this right after loading the configuration.
Status checkFirstBootRefusal(const std::string& configPath);

// `serve --seed`: applies the seed file when the store is still empty, logs and skips when the
// file is missing or the store has data. Progress lines go to standard output.
Status seedAtBoot(const Context& ctx, const config::Config& cfg, adminstore::Store& store, const std::string& seedPath);

}  // namespace velmo::seed
