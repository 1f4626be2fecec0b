// velmo policy: show a connector's stored policy, or check a policy file against the live
// database schema and store it.
#include <iostream>

#include "admin.h"
#include "base/files.h"
#include "base/strings.h"
#include "common.h"
#include "config/policy.h"
#include "driver/driver.h"

namespace velmo::cmd {
namespace {

void policyShow(const std::vector<std::string>& args) {
  FlagSet flags("policy show");
  auto* cfg = flags.String("config", "config.yaml", "path to config.yaml");
  parseFlagsOrExit(flags, args);
  // Exactly one positional argument is accepted; fatal does not return, so the index below is
  // valid.
  if (flags.Args().size() != 1) fatal("usage: velmo policy show <connector-id>");
  const auto& connector = flags.Args()[0];
  auto opened = openAdminStore(*cfg);
  auto policy = opened.Store->ConnectorPolicy(Context::Background(), connector);
  if (!policy) fatal(policy.error());
  (void)opened.Store->Close();
  // Two levels are checked: a failed lookup has already ended the command above, while an empty
  // result means the connector has no stored policy. That is an ordinary answer, so the command
  // still exits with status 0.
  if (!*policy) {
    std::cout << "connector " << quote(connector) << " has no policy set yet\n";
    return;
  }
  std::cout << config::EncodeYAML(**policy);
}

// The policy file, decoded, defaulted and self-consistent.
config::Policy loadPolicyFile(const std::string& path) {
  // Defaults are filled in before Validate, so the check sees the policy in the form that is later
  // stored. Each failure is fatal, so the caller only ever gets a policy that passed.
  auto text = ReadFile(path);
  if (!text) fatal(text.error().Wrap(fmt::format("reading policy file {}", quote(path))));
  auto policy = config::DecodePolicyYAML(*text);
  if (!policy) fatal(policy.error().Wrap(fmt::format("parsing policy file {}", quote(path))));
  policy->ApplyDefaults();
  if (auto st = policy->Validate(); !st) fatal(st.error());
  return std::move(*policy);
}

// Checks the policy against the connector's live schema.
void validateAgainstDatabase(const config::Config& cfg, const std::string& connector, const config::Policy& policy) {
  // A copy is kept, so the connector stays usable after the loop over the list has ended.
  std::optional<config::Connector> found;
  for (const auto& c : cfg.EffectiveConnectors())
    if (c.ID == connector) found = c;
  if (!found) fatal(fmt::format("unknown connector {}", quote(connector)));
  auto drv = driver::New(found->Database);
  if (!drv) fatal(drv.error().Wrap(fmt::format("connecting to connector {}", quote(connector))));
  // Introspection reads the schema as it is now, so the policy is checked against the database
  // itself. The driver is closed before the result is examined, since fatal would not come back to
  // do it.
  auto model = (*drv)->Introspect(Context::Background());
  (*drv)->Close();
  if (!model) fatal(model.error().Wrap(fmt::format("introspecting connector {}", quote(connector))));
  if (auto st = config::ValidatePolicyAgainstSchema(connector, policy, *model); !st) fatal(st.error());
}

// Nothing is stored until the file has been decoded and validated, the connector found in the
// configuration and the policy matched to its live schema. A failure in any of these steps leaves
// the stored policy as it was.
void policyApply(const std::vector<std::string>& args) {
  FlagSet flags("policy apply");
  auto* cfg = flags.String("config", "config.yaml", "path to config.yaml");
  auto* file = flags.String("file", "", "policy YAML file");
  parseFlagsOrExit(flags, args);
  // --file has an empty default, so an omitted flag and an empty value both end in the usage
  // message.
  if (flags.Args().size() != 1 || file->empty()) fatal("usage: velmo policy apply --file <policy.yaml> <connector-id>");
  const auto& connector = flags.Args()[0];
  auto opened = openAdminStore(*cfg);
  config::Policy policy = loadPolicyFile(*file);
  // The configuration that came with the opened store is used, so the store and the connector list
  // stem from the same --config file.
  validateAgainstDatabase(opened.Config, connector, policy);
  if (auto st = opened.Store->SetConnectorPolicy(Context::Background(), connector, policy); !st) fatal(st.error());
  (void)opened.Store->Close();
  std::cout << "policy applied for connector " << quote(connector)
            << " \u2014 if velmo serve is already running against this store, send it SIGHUP to pick this up without a "
               "restart\n";
}

}  // namespace

std::string_view policyUsage() {
  return "velmo policy - manage connector policy (expose/mask/mutations/procedures) in the admin store\n"
         "\n"
         "Usage:\n"
         "  velmo policy show <connector-id>\n"
         "  velmo policy apply --file <policy.yaml> <connector-id>\n"
         "\n"
         "policy.yaml has the same shape connectors[].policy used to have (see\n"
         "seed.example.yaml). If velmo serve is already running against this same\n"
         "admin store, send it SIGHUP to pick up the change without a restart.";
}

void runPolicyCmd(const std::vector<std::string>& args) {
  // A missing subcommand is a usage error: the text goes to standard error with status 1, while a
  // help word prints the same text to standard output with status 0.
  if (args.empty()) {
    std::cerr << policyUsage() << "\n";
    std::exit(1);
  }
  if (isHelpWord(args[0])) printHelpAndExit(policyUsage());
  // The subcommand word is dropped so that each subcommand's flag parser sees only its own
  // arguments.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "show") return policyShow(rest);
  if (args[0] == "apply") return policyApply(rest);
  fatal(fmt::format("unknown policy subcommand {}", quote(args[0])));
}

}  // namespace velmo::cmd
