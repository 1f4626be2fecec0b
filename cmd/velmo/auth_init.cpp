// The interactive first-boot wizard (`velmo auth init` without --from): completes or creates the
// configuration, tests every connector against its database, and creates one initial API key
// for an identity without a role, backed up in the initial credential file until the operator
// has stored it elsewhere.
#include "auth_init.h"

#include <iostream>

#include "adminstore/adminstore.h"
#include "authn/authn.h"
#include "base/env.h"
#include "base/strings.h"
#include "common.h"
#include "driver/driver.h"
#include "seed/seed.h"

namespace velmo::cmd {
namespace {

// Asks one question per line of standard input. Standard input ending before an answer ends
// the wizard: every later question would get its default, and the DSN question has none.
struct Prompter {
  std::istream& in;
  std::ostream& out;

  // Returns the trimmed line, or def if nothing but white space was typed. With a default of
  // "admin" the prompt reads "label [admin]: " and Enter alone answers admin. An empty def leaves
  // out the brackets, and an empty answer is then possible, so the caller has to check for it.
  std::string operator()(const std::string& label, const std::string& def) const {
    out << (def.empty() ? fmt::format("{}: ", label) : fmt::format("{} [{}]: ", label, def));
    // The prompt ends without a newline, so it is flushed to be visible before the read blocks.
    out.flush();
    std::string line;
    if (!std::getline(in, line)) {
      out << "\n";
      fatal(fmt::format("standard input ended before the question {} was answered", quote(label)));
    }
    std::string answer(trimSpace(line));
    return answer.empty() ? def : answer;
  }

  // Just "y" or "Y" agrees. Everything else, "yes" and an empty line included, counts as no.
  bool yes(const std::string& label) const { return toLower((*this)(label + " (y/N)", "n")) == "y"; }
};

// Parentheses are needed here: with braces, 65 and '=' would be taken as two characters and not as
// a count and a fill character.
const std::string kRule(65, '=');

void testConnector(const Context& ctx, const std::string& id, const std::string& path, const std::string& drv,
                   const std::string& dsn) {
  (void)path;
  // Flushed without a newline so the operator sees which connector is being tried; the result is
  // appended to the same line.
  std::cout << fmt::format("  - {} ({})... ", id, drv) << std::flush;
  auto d = driver::New({drv, dsn}, ctx);
  // A failed test is printed and nothing more. The wizard carries on, so one unreachable database
  // does not block setup.
  if (!d) {
    std::cout << fmt::format("FAILED to connect: {}\n", d.error());
    return;
  }
  // Connecting alone proves little, so the schema is read as well. The driver is closed before the
  // result is examined, which covers both outcomes.
  auto model = (*d)->Introspect(ctx);
  (*d)->Close();
  if (!model) {
    std::cout << fmt::format("connected, but introspection FAILED (check DB permissions): {}\n", model.error());
    return;
  }
  std::cout << fmt::format("ok \u2014 {} table(s), {} procedure(s)\n", model->Tables.size(), model->Procedures.size());
}

// Asks for one connector and tests it; appends it unless it failed and the operator declined.
void addConnectorInteractive(const Context& ctx, const Prompter& prompt, config::Config& cfg) {
  // The suggested id counts the connectors kept so far: the first is connector-1. One that was
  // declined is not counted, so its number is offered again.
  std::string id = prompt("Connector id", fmt::format("connector-{}", cfg.Connectors.size() + 1));
  std::string engine = prompt("Engine (postgres|mysql|sqlserver)", "postgres");
  std::string dsn = prompt("DSN", "");
  // Repeats until something is typed; the loop cannot spin at the end of input because the prompt
  // ends the process there.
  while (dsn.empty()) {
    std::cout << "  DSN is required.\n";
    dsn = prompt("DSN", "");
  }
  std::cout << "  testing connection... " << std::flush;
  // The file keeps the DSN as typed; references in it are read the way loading the file will.
  auto d = driver::New({engine, expandEnv(dsn)}, ctx);
  if (!d) {
    std::cout << fmt::format("FAILED: {}\n", d.error());
    // Declining returns before the push_back below, so cfg stays unchanged. Agreeing keeps the
    // connector despite the failed test, for example when its database is not up yet.
    if (!prompt.yes("  Add it anyway?")) return;
  } else {
    auto model = (*d)->Introspect(ctx);
    (*d)->Close();
    if (!model) {
      std::cout << fmt::format("connected, but introspection FAILED (check DB permissions): {}\n", model.error());
      if (!prompt.yes("  Add it anyway?")) return;
    } else {
      std::cout << fmt::format("ok \u2014 found {} table(s), {} procedure(s)\n", model->Tables.size(),
                               model->Procedures.size());
    }
  }
  // Stores dsn and not its expanded form, so values taken from the environment for the test do not
  // end up in the file.
  cfg.Connectors.push_back({id, "", {engine, dsn}});
}

// Writes the connectors the operator entered: the whole file when the wizard created it, the
// operator's own text with the connectors added when it existed.
void writeConnectors(const std::string& configPath, const WizardConfig& w) {
  Status st;
  if (!w.Existed) {
    st = saveConfigYAML(configPath, w.Config);
  } else {
    // The wizard calls this when the loaded configuration listed no connectors, so the list holds
    // just the ones entered now. Calling it with older entries present would append those a second
    // time.
    auto text = appendConnectorsToText(w.Text, w.Config.Connectors);
    st = text ? writeFilePrivate(configPath, *text) : Status(Fail(text.error()));
  }
  // Both branches leave their outcome in st, so a failed edit of the text and a failed write are
  // reported alike.
  if (!st) fatal(st.error().Wrap(fmt::format("writing {}", quote(configPath))));
  std::cout << fmt::format("\nWrote {}\n", configPath);
}

// Ends the wizard after the initial key's identity was created: says what exists and how to
// start over.
[[noreturn]] void failAfterKey(const std::string& identity, const std::string& configPath, const std::string& tokenPath,
                               bool tokenSaved, const Error& err) {
  std::cout << fmt::format("\nThe identity {} was created in the admin store, but setup did not finish.\n",
                           quote(identity));
  // tokenSaved tells whether the credential file was written. If so, the operator can still finish
  // by hand; if not, the token is gone, because the store has its hash alone, and starting over is
  // what remains.
  if (tokenSaved) {
    std::cout << fmt::format(
        "Its API key works and its token is in {}. Either finish by hand (set auth.enabled: true in {}),\n"
        "or start over: ",
        tokenPath, configPath);
  } else {
    std::cout << "No token was shown, so its key (if one was stored) cannot be used. To start over: ";
  }
  // Starting over needs both deletions: the wizard refuses a store that already has data, and the
  // backup file may be left from this attempt.
  std::cout << fmt::format(
      "velmo auth identity delete --config {} {} (this removes its key too),\ndelete {} if it exists, and run "
      "'velmo auth init' again.\n",
      configPath, identity, tokenPath);
  // The instructions are printed first because this call ends the process.
  fatal(err);
}

// The order limits what a failure leaves behind: identity, then key, then backup file, then
// auth.enabled, and the token is displayed last. Moving the display up could show a token that
// does not work.
void createInitialKey(const Prompter& prompt, const std::string& configPath, WizardConfig& w,
                      adminstore::Store& store) {
  Context ctx = Context::Background();
  std::cout << "\nNo OIDC provider configured \u2014 generating one initial API key.\n"
               "It has NO role bound, so it is unrestricted by construction: it gets\n"
               "whatever each connector's policy exposes, now and as that evolves \u2014\n"
               "never a pre-loaded assumption about which tables should be visible.\n";
  std::string name = prompt("Identity name for this key", "admin");
  std::string tokenPath = seed::initTokenPath(configPath);
  auto token = authn::generateAPIKeyToken();
  if (!token) fatal(token.error());
  // Nothing has been created if this fails, so a plain fatal is enough; from the next step on,
  // failAfterKey has to explain what is left over.
  if (auto st = store.CreateIdentity(ctx, name, "api_key"); !st) fatal(st.error());
  if (auto st = store.CreateAPIKey(ctx, name, authn::hashToken(*token), "created by velmo auth init"); !st)
    failAfterKey(name, configPath, tokenPath, false, st.error());
  // The backup is written before the configuration is touched, so if saving that fails, the token
  // can still be read from the file.
  if (auto st = writeCredentialFile(tokenPath, *token); !st)
    failAfterKey(name, configPath, tokenPath, false,
                 st.error().Wrap(fmt::format("writing initial credential backup to {}", quote(tokenPath))));
  // A configuration the operator already had is not changed here; if authentication is off in it,
  // a warning says so.
  if (w.Existed) {
    if (!w.Config.Auth.Enabled)
      std::cout << fmt::format(
          "\nWARNING: auth.enabled is false in {} \u2014 this key will not be checked at\nall until you set "
          "auth.enabled: true yourself.\n",
          configPath);
  } else {
    // A configuration made by the wizard gets authentication turned on now that a key exists. The
    // file is saved a second time for this, after writeConnectors wrote it with the connectors.
    w.Config.Auth.Enabled = true;
    if (auto st = saveConfigYAML(configPath, w.Config); !st)
      failAfterKey(name, configPath, tokenPath, true, st.error().Wrap(fmt::format("writing {}", quote(configPath))));
  }
  std::cout << "\n" << kRule << "\n";
  std::cout << fmt::format("  Initial API key for identity {} \u2014 SAVE THIS NOW:\n\n", quote(name));
  std::cout << fmt::format("  {}\n\n", *token);
  std::cout << fmt::format("  Also backed up (plaintext) to: {}\n", tokenPath);
  std::cout << "  velmo will REFUSE TO START until that file is deleted \u2014 copy the\n"
               "  token into a real secrets manager/password manager, then delete it.\n";
  std::cout << kRule << "\n";
}

}  // namespace

// Control runs from the configuration to the connectors to the admin store. Connectors are written
// before the file is loaded again, and the store is opened from that loaded form.
void runAuthInitInteractive(const std::string& configPath) {
  Context ctx = Context::Background();
  Prompter prompt{std::cin, std::cout};
  auto loaded = loadOrScaffoldConfig(configPath);
  if (!loaded) fatal(loaded.error());
  // A reference, not a copy: connectors added below have to be seen by writeConnectors and
  // createInitialKey, which save this same object.
  WizardConfig& w = *loaded;
  std::cout << "=== velmo auth init ===\n";
  std::cout << (w.Existed ? fmt::format("Using existing config at {}.\n\n", configPath)
                          : fmt::format("No config found at {} \u2014 creating one from scratch.\n\n", configPath));
  if (!w.Config.Connectors.empty()) {
    std::cout << fmt::format("Found {} connector(s) in {} \u2014 testing connectivity:\n", w.Config.Connectors.size(),
                             configPath);
    for (const auto& c : w.Config.EffectiveConnectors())
      testConnector(ctx, c.ID, c.Path, c.Database.Driver, c.Database.DSN);
  } else {
    std::cout << "No connectors configured yet. Let's add at least one.\n";
    // Asks for a connector at least once before offering to stop.
    do {
      addConnectorInteractive(ctx, prompt, w.Config);
    } while (prompt.yes("Add another connector?"));
    writeConnectors(configPath, w);
  }
  // Loads the file as later commands will, so a file that cannot be read back is found before an
  // identity or key is created. From here cfg supplies the store and OIDC settings, while w
  // remains the form that gets saved.
  auto cfg = config::Load(configPath);
  if (!cfg) fatal(cfg.error().Wrap(fmt::format("re-reading {} after writing it", quote(configPath))));

  auto store = adminstore::New(cfg->Store.Driver, cfg->Store.Path, cfg->Store.DSN);
  if (!store) fatal(store.error().Wrap("opening admin store"));
  auto empty = (*store)->IsEmpty(ctx);
  if (!empty) fatal(empty.error());
  // Checked before any identity is created, so the wizard does not add an unrestricted key to a
  // store already in use.
  if (!*empty) fatal("admin store already has data \u2014 refusing to init");
  // With an OIDC provider, identities can log in through it, so no initial key is made and no
  // credential file is written.
  if (cfg->Auth.OIDC) {
    std::cout << "\nauth.oidc is already configured \u2014 skipping API key generation (log in via that provider "
                 "instead).\n";
  } else {
    createInitialKey(prompt, configPath, w, **store);
  }
  std::cout << "\nNext steps:\n"
               "  velmo policy apply --file <policy.yaml> <connector-id>   # expose tables/procedures\n"
               "  velmo auth role create ...                              # optional: restricted roles\n";
  std::cout << fmt::format("  velmo serve --config {}\n", configPath);
  // Puts the next steps on the screen before closing the store, whose failure would end the
  // process.
  std::cout.flush();
  if (auto st = (*store)->Close(); !st) fatal(st.error());
}

}  // namespace velmo::cmd
