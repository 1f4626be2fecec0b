// velmo auth: roles, grants, table permissions, identities, bindings and API keys in the admin
// store. Each action parses its own flags, checks its arguments, opens the store, runs one
// operation, prints one result and closes the store; every failure ends the process.
#include <iostream>
#include <span>

#include "admin.h"
#include "auth_init.h"
#include "authn/authn.h"
#include "base/strings.h"
#include "common.h"

namespace velmo::cmd {

// Returns the configuration together with the store, for callers that need both. The store is
// built from cfg before cfg is moved into the result; swapping the two would read moved-from
// settings. Failures end the process here, so callers get an open store and have nothing to test.
AdminStore openAdminStore(const std::string& configPath) {
  auto cfg = config::Load(configPath);
  if (!cfg) fatal(cfg.error());
  auto store = adminstore::New(cfg->Store.Driver, cfg->Store.Path, cfg->Store.DSN);
  if (!store) fatal(store.error().Wrap("opening admin store"));
  return AdminStore{std::move(*cfg), std::move(*store)};
}

namespace {

using Args = std::vector<std::string>;
using Action = void (*)(const Args&);

// One entry of a dispatch table. The action is a plain function pointer, so the tables can be
// constexpr and entries are functions without captured state.
struct Word {
  std::string_view word;
  Action run;
};

// Turns a failed store operation into the end of the process, so the lines after a check can rely
// on success.
void check(const Status& st) {
  if (!st) fatal(st.error());
}

// Shared by the actions so that --config has the same name, default and help text in each. The
// returned pointer holds the default until the flags are parsed, so it is read after
// parseFlagsOrExit.
std::string* configFlag(FlagSet& flags) { return flags.String("config", "config.yaml", "path to config.yaml"); }

// Opens the store named by the configuration, runs op with a context without deadline, and
// closes the store.
template <typename Op>
void withStore(const std::string& configPath, Op op) {
  // The store lives in this frame, so op must not keep a reference to it beyond the call.
  auto opened = openAdminStore(configPath);
  op(*opened.Store, Context::Background());
  // Closing is part of the operation: if it fails, the process ends before the caller prints its
  // success line.
  check(opened.Store->Close());
}

// Looks the word up in table and runs it; fails with "unknown <what> subcommand %q".
void dispatch(std::span<const Word> table, std::string_view what, const Args& args) {
  // args must not be empty; each caller tests that first. Help is looked for before the table, so
  // a help word at any level, as in `velmo auth role help`, prints the complete auth usage.
  if (isHelpWord(args[0])) printHelpAndExit(authUsage());
  for (const auto& w : table) {
    // Each level strips its own word: {"role", "create", "ops"} reaches runRoleGroup as {"create",
    // "ops"} and roleCreate as {"ops"}.
    if (w.word == args[0]) return w.run(Args(args.begin() + 1, args.end()));
  }
  fatal(fmt::format("unknown {} subcommand {}", what, quote(args[0])));
}

// An action with --config only, one positional name and one store operation on it.
struct NameAction {
  // Name given to the FlagSet, written as the words typed after `velmo`.
  const char* flagSet;
  const char* usage;
  // A pointer to a Store member, so the delete and unbind actions share one body. Whatever is
  // plugged in must take exactly the context and one name.
  Status (adminstore::Store::*op)(const Context&, const std::string&);
  const char* done;  // output format; {} is the quoted name
};

void runNameAction(const NameAction& a, const Args& args) {
  FlagSet flags(a.flagSet);
  auto* cfg = configFlag(flags);
  parseFlagsOrExit(flags, args);
  // Exactly one name is required: none, or a second one, ends with the usage text before the store
  // is opened.
  if (flags.Args().size() != 1) fatal(a.usage);
  const auto& name = flags.Args()[0];
  withStore(*cfg, [&](adminstore::Store& s, const Context& ctx) { check((s.*a.op)(ctx, name)); });
  // The format comes from a table entry, not from a literal at the call, so fmt needs runtime() to
  // accept it. It is printed once withStore has returned, that is, after both the operation and
  // the close succeeded.
  std::cout << fmt::format(fmt::runtime(a.done), quote(name)) << "\n";
}

// A list action: --config only, positional arguments ignored; print writes the rows.
template <typename Print>
void runList(const char* flagSet, const Args& args, Print print) {
  // The print callback reads and writes its rows while the store is still open, and handles its
  // own read errors by ending the process.
  FlagSet flags(flagSet);
  auto* cfg = configFlag(flags);
  parseFlagsOrExit(flags, args);
  withStore(*cfg, [&](adminstore::Store& s, const Context& ctx) { print(s, ctx); });
}

// ---- roles ----

void roleCreate(const Args& args) {
  // Has its own body instead of using runNameAction because the store call takes two more values.
  // Without the flags the role gets an empty description and is not read-only.
  FlagSet flags("auth role create");
  auto* cfg = configFlag(flags);
  auto* description = flags.String("description", "", "human-readable note");
  auto* readOnly =
      flags.Bool("read-only", false, "block every mutation and procedure call for identities bound to this role");
  parseFlagsOrExit(flags, args);
  if (flags.Args().size() != 1) fatal("usage: velmo auth role create [--read-only] [--description ...] <name>");
  const auto& name = flags.Args()[0];
  withStore(*cfg,
            [&](adminstore::Store& s, const Context& ctx) { check(s.CreateRole(ctx, name, *description, *readOnly)); });
  std::cout << "role " << quote(name) << " created\n";
}

// Supplies just the texts and the store operation; parsing, the argument check and the output
// happen in runNameAction.
void roleDelete(const Args& args) {
  runNameAction(
      {"auth role delete", "usage: velmo auth role delete <name>", &adminstore::Store::DeleteRole, "role {} deleted"},
      args);
}

void roleList(const Args& args) {
  // One row per role: the name padded to 20, the reports level padded to 4, the description, and a
  // read-only mark where it applies.
  runList("auth role list", args, [](adminstore::Store& s, const Context& ctx) {
    auto roles = s.ListRoles(ctx);
    if (!roles) fatal(roles.error());
    for (const auto& r : *roles)
      std::cout << padRight(r.Name, 20) << " reports=" << padRight(adminstore::ReportsAccessName(r.Reports), 4) << " "
                << r.Description << (r.ReadOnly ? " [read-only]" : "") << "\n";
  });
}

void roleSetReports(const Args& args) {
  FlagSet flags("auth role set-reports");
  auto* cfg = configFlag(flags);
  parseFlagsOrExit(flags, args);
  // Held in a variable because both failures below show it: the wrong number of arguments and an
  // unknown level.
  const char* usage = "usage: velmo auth role set-reports <role> none|own|all";
  if (flags.Args().size() != 2) fatal(usage);
  const auto& role = flags.Args()[0];
  // The level is parsed before the store is opened, so a mistyped word costs no connection and
  // changes nothing.
  auto level = adminstore::ParseReportsAccess(flags.Args()[1]);
  if (!level)
    fatal(fmt::format("reports permission {} is not one of none, own, all ({})", quote(flags.Args()[1]), usage));
  withStore(*cfg, [&](adminstore::Store& s, const Context& ctx) { check(s.SetRoleReports(ctx, role, *level)); });
  // Prints the name of the parsed level, not the word typed, so the output shows what was stored.
  std::cout << fmt::format("role {} may read reports: {}\n", quote(role), adminstore::ReportsAccessName(*level));
}

// grant-table, revoke-table, grant-procedure and revoke-procedure differ only in these.
struct GrantAction {
  const char* flagSet;
  const char* object;  // "table" or "procedure"
  const char* usage;
  // Takes role, connector and object in this order. All three are strings, so the compiler would
  // not notice a swap.
  Status (adminstore::Store::*op)(const Context&, const std::string&, const std::string&, const std::string&);
  // Filled in the order object, connector, role, which is the reverse of the arguments of op; a
  // new format must keep its placeholders in that order.
  const char* done;  // "granted table {} on connector {} to role {}"
};

void runGrant(const GrantAction& a, const Args& args) {
  FlagSet flags(a.flagSet);
  auto* cfg = configFlag(flags);
  auto* connector = flags.String("connector", "", "connector id");
  // The object word doubles as the flag's name: "table" makes this --table and "procedure" makes
  // it --procedure, so the flag and the usage text of an entry must agree.
  auto* object = flags.String(a.object, "", fmt::format("{} name", a.object));
  parseFlagsOrExit(flags, args);
  // An omitted flag and one given as an empty string look the same here, and both end with the
  // usage text.
  if (flags.Args().size() != 1 || connector->empty() || object->empty()) fatal(a.usage);
  const auto& role = flags.Args()[0];
  withStore(*cfg, [&](adminstore::Store& s, const Context& ctx) { check((s.*a.op)(ctx, role, *connector, *object)); });
  std::cout << fmt::format(fmt::runtime(a.done), quote(*object), quote(*connector), quote(role)) << "\n";
}

// The four grant and revoke actions below differ in their texts and in the Store member they name.
// When adding one, take the operation, the usage and the past-tense message together, since
// nothing checks that they match.
void roleGrantTable(const Args& args) {
  runGrant(
      {"auth role grant-table", "table", "usage: velmo auth role grant-table --connector <id> --table <name> <role>",
       &adminstore::Store::GrantTable, "granted table {} on connector {} to role {}"},
      args);
}

void roleRevokeTable(const Args& args) {
  runGrant(
      {"auth role revoke-table", "table", "usage: velmo auth role revoke-table --connector <id> --table <name> <role>",
       &adminstore::Store::RevokeTable, "revoked table {} on connector {} from role {}"},
      args);
}

// The procedure variants use the same path as the table ones; "procedure" as the object word is
// what changes the flag.
void roleGrantProcedure(const Args& args) {
  runGrant({"auth role grant-procedure", "procedure",
            "usage: velmo auth role grant-procedure --connector <id> --procedure <name> <role>",
            &adminstore::Store::GrantProcedure, "granted procedure {} on connector {} to role {}"},
           args);
}

void roleRevokeProcedure(const Args& args) {
  runGrant({"auth role revoke-procedure", "procedure",
            "usage: velmo auth role revoke-procedure --connector <id> --procedure <name> <role>",
            &adminstore::Store::RevokeProcedure, "revoked procedure {} on connector {} from role {}"},
           args);
}

void roleSetPermission(const Args& args) {
  FlagSet flags("auth role set-permission");
  auto* cfg = configFlag(flags);
  auto* connector = flags.String("connector", "", "connector id");
  auto* table = flags.String("table", "", "table name");
  // The three verbs default to false, and a run hands over all of them: with --create alone the
  // store receives create=true, update=false, delete=false.
  auto* create = flags.Bool("create", false, "allow create");
  auto* update = flags.Bool("update", false, "allow update");
  auto* del = flags.Bool("delete", false, "allow delete");
  parseFlagsOrExit(flags, args);
  if (flags.Args().size() != 1 || connector->empty() || table->empty())
    fatal(
        "usage: velmo auth role set-permission --connector <id> --table <name> [--create] [--update] [--delete] "
        "<role>");
  const auto& role = flags.Args()[0];
  // Filled by position: create, update, delete. The values are three bools, so a changed order
  // would compile and grant the wrong verb.
  config::TableVerbs verbs{*create, *update, *del};
  withStore(*cfg, [&](adminstore::Store& s, const Context& ctx) {
    check(s.SetTablePermission(ctx, role, *connector, *table, verbs));
  });
  // Shows all three verbs, including those left out, so the operator sees the complete set that
  // was passed.
  std::cout << fmt::format("table_permissions set for {} on connector {} for role {}: create={} update={} delete={}\n",
                           quote(*table), quote(*connector), quote(role), *create, *update, *del);
}

// Words are compared exactly and in table order. A new action also needs its word in the usage
// line of runRoleGroup and in authUsage, because both are written by hand.
constexpr Word kRoleActions[] = {
    {"create", roleCreate},
    {"delete", roleDelete},
    {"list", roleList},
    {"grant-table", roleGrantTable},
    {"revoke-table", roleRevokeTable},
    {"grant-procedure", roleGrantProcedure},
    {"revoke-procedure", roleRevokeProcedure},
    {"set-permission", roleSetPermission},
    {"set-reports", roleSetReports},
};

// ---- identities ----

void identityCreate(const Args& args) {
  FlagSet flags("auth identity create");
  auto* cfg = configFlag(flags);
  // The kind is not checked here; it goes to CreateIdentity as typed, and a refusal by the store
  // ends the process.
  auto* kind = flags.String("kind", "api_key", "api_key | oidc | service");
  parseFlagsOrExit(flags, args);
  if (flags.Args().size() != 1) fatal("usage: velmo auth identity create [--kind api_key|oidc|service] <name>");
  const auto& name = flags.Args()[0];
  withStore(*cfg, [&](adminstore::Store& s, const Context& ctx) { check(s.CreateIdentity(ctx, name, *kind)); });
  std::cout << "identity " << quote(name) << " created (kind=" << *kind << ")\n";
}

void identityDelete(const Args& args) {
  runNameAction({"auth identity delete", "usage: velmo auth identity delete <name>", &adminstore::Store::DeleteIdentity,
                 "identity {} deleted"},
                args);
}

void identityList(const Args& args) {
  runList("auth identity list", args, [](adminstore::Store& s, const Context& ctx) {
    auto ids = s.ListIdentities(ctx);
    if (!ids) fatal(ids.error());
    // An identity without a role has an empty Role and is shown as "(unbound)", which keeps the
    // column from looking like missing output. Enabled identities carry no mark; the others end in
    // "[disabled]".
    for (const auto& i : *ids)
      std::cout << padRight(i.Name, 20) << " " << padRight(i.Kind, 10)
                << " role=" << padRight(i.Role.empty() ? "(unbound)" : i.Role, 16) << (i.Enabled ? "" : " [disabled]")
                << "\n";
  });
}

void identityBind(const Args& args) {
  FlagSet flags("auth identity bind");
  auto* cfg = configFlag(flags);
  parseFlagsOrExit(flags, args);
  // Two positional names, identity first and role second. Both are plain strings, so a swapped
  // pair is not noticed until the store looks them up.
  if (flags.Args().size() != 2) fatal("usage: velmo auth identity bind <identity> <role>");
  const auto& identity = flags.Args()[0];
  const auto& role = flags.Args()[1];
  withStore(*cfg, [&](adminstore::Store& s, const Context& ctx) { check(s.BindRole(ctx, identity, role)); });
  std::cout << "identity " << quote(identity) << " bound to role " << quote(role) << "\n";
}

// Needs the identity alone, not the role, so it fits the shared one-name action.
void identityUnbind(const Args& args) {
  runNameAction({"auth identity unbind", "usage: velmo auth identity unbind <identity>", &adminstore::Store::UnbindRole,
                 "identity {} unbound"},
                args);
}

constexpr Word kIdentityActions[] = {
    {"create", identityCreate}, {"delete", identityDelete}, {"list", identityList},
    {"bind", identityBind},     {"unbind", identityUnbind},
};

// ---- API keys ----

void apikeyCreate(const Args& args) {
  FlagSet flags("auth apikey create");
  auto* cfg = configFlag(flags);
  auto* label = flags.String("label", "", "operator note, e.g. \"CI pipeline\"");
  parseFlagsOrExit(flags, args);
  if (flags.Args().size() != 1) fatal("usage: velmo auth apikey create [--label ...] <identity>");
  const auto& identity = flags.Args()[0];
  auto opened = openAdminStore(*cfg);
  auto token = authn::generateAPIKeyToken();
  if (!token) fatal(token.error());
  // The hash is stored and the store closed before anything is printed. An operator therefore
  // never sees a token whose key failed to be saved.
  check(opened.Store->CreateAPIKey(Context::Background(), identity, authn::hashToken(*token), *label));
  check(opened.Store->Close());
  // The last chance to read the token: it cannot be derived from the stored hash, so a lost one
  // has to be replaced by a new key.
  std::cout << "api key created for identity " << quote(identity)
            << " \u2014 this is the ONLY time the raw token is shown:\n\n  " << *token << "\n\n";
}

// A key's hash as `apikey revoke` takes it: the full hash as is, or the beginning of exactly one
// active key's hash as `apikey list` shows it (its trailing ellipsis may be left on).
Result<std::string> resolveKeyHash(adminstore::Store& s, const Context& ctx, std::string text) {
  constexpr size_t kHashDigits = 64;
  // Below the 12 digits that `apikey list` shows, so a copied entry passes, while very short input
  // that could easily hit the wrong key is refused.
  constexpr size_t kMinPrefix = 8;
  constexpr std::string_view kEllipsis = "\u2026";
  // The ellipsis is removed by its size in bytes, three in UTF-8: twelve listed digits plus the
  // ellipsis are 15 bytes and become 12. This comes before the length tests, which would otherwise
  // count those bytes as digits.
  if (text.ends_with(kEllipsis)) text.resize(text.size() - kEllipsis.size());
  // Text of full length needs no lookup and goes to RevokeAPIKey unchanged, which then decides
  // whether such a key exists.
  if (text.size() >= kHashDigits) return text;
  if (text.size() < kMinPrefix)
    return Fail("api key hash prefix {} is too short: give at least {} digits as `velmo auth apikey list` shows them",
                quote(text), kMinPrefix);
  auto keys = s.ListAPIKeys(ctx);
  if (!keys) return Fail(keys.error());
  // These point into keys, which stays alive and unchanged until the function returns.
  std::vector<const adminstore::APIKey*> matches;
  for (const auto& k : *keys)
    if (!k.RevokedAt && k.Hash.starts_with(text)) matches.push_back(&k);
  // Revoked keys were left out of the matches, so a prefix of a revoked key ends here too, and one
  // shared by a revoked and an active key still resolves to the active one.
  if (matches.empty()) return Fail(Error("api key not found or already revoked", ErrorKind::kNotFound));
  if (matches.size() == 1) return matches.front()->Hash;
  std::string named;
  // Names every candidate with its full hash and identity, so the operator can paste the right one
  // instead of guessing how many more digits are needed.
  for (const auto* k : matches)
    named += fmt::format("{}{} (identity {})", named.empty() ? "" : ", ", k->Hash, quote(k->Identity));
  return Fail("api key hash prefix {} is ambiguous: it matches {} active keys: {}; give more digits", quote(text),
              matches.size(), named);
}

void apikeyRevoke(const Args& args) {
  FlagSet flags("auth apikey revoke");
  auto* cfg = configFlag(flags);
  parseFlagsOrExit(flags, args);
  if (flags.Args().size() != 1) fatal("usage: velmo auth apikey revoke <hash>");
  withStore(*cfg, [&](adminstore::Store& s, const Context& ctx) {
    // Resolving and revoking use the same open store. An ambiguous, short or unknown prefix ends
    // the process here, before any key is touched.
    auto hash = resolveKeyHash(s, ctx, flags.Args()[0]);
    if (!hash) fatal(hash.error());
    check(s.RevokeAPIKey(ctx, *hash));
  });
  std::cout << "api key revoked\n";
}

void apikeyList(const Args& args) {
  runList("auth apikey list", args, [](adminstore::Store& s, const Context& ctx) {
    auto keys = s.ListAPIKeys(ctx);
    if (!keys) fatal(keys.error());
    for (const auto& k : *keys) {
      // Cuts the hash to 12 digits and marks the cut with an ellipsis. resolveKeyHash accepts this
      // form, so the two must change together: fewer than 8 digits here would make listed entries
      // useless to `apikey revoke`.
      std::string shown = k.Hash.size() > 12 ? k.Hash.substr(0, 12) + "\u2026" : k.Hash;
      // The state depends on RevokedAt being set, not on its value; revoked keys stay in the list.
      std::cout << padRight(k.Identity, 20) << " " << padRight(shown, 16) << " "
                << padRight(k.RevokedAt ? "revoked" : "active", 8) << " " << k.Label << "\n";
    }
  });
}

constexpr Word kAPIKeyActions[] = {{"create", apikeyCreate}, {"revoke", apikeyRevoke}, {"list", apikeyList}};

// ---- groups ----

void runRoleGroup(const Args& args) {
  // dispatch reads args[0], so an empty list must be caught here. The same holds for the two
  // groups below.
  if (args.empty())
    fatal(
        "usage: velmo auth role "
        "<create|delete|list|grant-table|revoke-table|grant-procedure|revoke-procedure|set-permission|set-reports> "
        "...");
  dispatch(kRoleActions, "auth role", args);
}

void runIdentityGroup(const Args& args) {
  if (args.empty()) fatal("usage: velmo auth identity <create|delete|list|bind|unbind> ...");
  dispatch(kIdentityActions, "auth identity", args);
}

void runAPIKeyGroup(const Args& args) {
  if (args.empty()) fatal("usage: velmo auth apikey <create|revoke|list> ...");
  dispatch(kAPIKeyActions, "auth apikey", args);
}

// The first three entries lead to a second dispatch on the next word, whereas seed and init
// receive the remaining arguments directly.
constexpr Word kAuthGroups[] = {{"role", runRoleGroup},
                                {"identity", runIdentityGroup},
                                {"apikey", runAPIKeyGroup},
                                {"seed", runAuthSeed},
                                {"init", runAuthInit}};

}  // namespace

std::string_view authUsage() {
  return "velmo auth - manage roles, identities and API keys in the admin store\n"
         "\n"
         "Usage:\n"
         "  velmo auth role create [--read-only] [--description ...] <name>\n"
         "  velmo auth role delete <name>\n"
         "  velmo auth role list\n"
         "  velmo auth role grant-table --connector <id> --table <name> <role>\n"
         "  velmo auth role revoke-table --connector <id> --table <name> <role>\n"
         "  velmo auth role grant-procedure --connector <id> --procedure <name> <role>\n"
         "  velmo auth role revoke-procedure --connector <id> --procedure <name> <role>\n"
         "  velmo auth role set-permission --connector <id> --table <name> [--create] [--update] [--delete] <role>\n"
         "  velmo auth role set-reports <role> none|own|all   what its identities may read of the audit\n"
         "\n"
         "  velmo auth identity create [--kind api_key|oidc|service] <name>\n"
         "  velmo auth identity delete <name>\n"
         "  velmo auth identity list\n"
         "  velmo auth identity bind <identity> <role>\n"
         "  velmo auth identity unbind <identity>\n"
         "\n"
         "  velmo auth apikey create [--label ...] <identity>   prints the raw token ONCE\n"
         "  velmo auth apikey revoke <hash>\n"
         "  velmo auth apikey list\n"
         "\n"
         "  velmo auth seed --file <path> [--force] [--if-empty]\n"
         "\n"
         "  velmo auth init [--from <seed.yaml>]   first-boot setup wizard \u2014 see\n"
         "                                         'velmo auth init' with no other\n"
         "                                         args for details\n"
         "\n"
         "All commands take --config <path> (default config.yaml) to find the admin store.";
}

void runAuth(const std::vector<std::string>& args) {
  // A bare `velmo auth` is treated as a mistake: usage on standard error and exit status 1. Asking
  // for help goes through dispatch instead.
  if (args.empty()) {
    std::cerr << authUsage() << "\n";
    std::exit(1);
  }
  dispatch(kAuthGroups, "auth", args);
}

}  // namespace velmo::cmd
