// velmo auth seed and velmo auth init: filling a fresh admin store from a seed file, or through
// the interactive first-boot wizard.
#include <filesystem>
#include <iostream>

#include "admin.h"
#include "auth_init.h"
#include "base/strings.h"
#include "common.h"
#include "seed/seed.h"

namespace velmo::cmd {
namespace {

constexpr std::string_view kHasData = "admin store already has data \u2014 ";

// Applies the seed file; on failure says on standard error what the run left in the store
// before the error line, since a rerun needs --force and meets those entries again.
void applyOrFatal(const config::Config& cfg, adminstore::Store& store, const std::string& path) {
  std::vector<std::string> written;
  auto st = seed::applySeedFile(Context::Background(), cfg, store, path, std::cout, &written);
  if (st) return;
  std::cout.flush();
  if (!written.empty())
    std::cerr << "the seed stopped part way; these stay in the admin store: " << seed::partialSeedNote(written)
              << " (a second run needs --force and fails on roles and identities that exist: delete them with "
                 "'velmo auth role delete' / 'velmo auth identity delete' first)\n";
  fatal(st.error());
}

}  // namespace

void runAuthSeed(const std::vector<std::string>& args) {
  FlagSet flags("auth seed");
  auto* configPath = flags.String("config", "config.yaml", "path to config.yaml");
  auto* file = flags.String("file", "", "seed YAML file");
  auto* force = flags.Bool("force", false, "seed even if the store already has data");
  auto* ifEmpty = flags.Bool("if-empty", false,
                             "seed only if the store is empty; exit 0 with no error otherwise (safe to call "
                             "unconditionally from a script/Makefile on every run)");
  parseFlagsOrExit(flags, args);
  if (file->empty()) fatal("usage: velmo auth seed --file <path> [--force] [--if-empty]");
  if (*force && *ifEmpty) fatal("--force and --if-empty are mutually exclusive");
  auto opened = openAdminStore(*configPath);
  if (!*force) {
    auto empty = opened.Store->IsEmpty(Context::Background());
    if (!empty) fatal(empty.error());
    if (!*empty && *ifEmpty) {
      std::cout << kHasData << "skipping seed (--if-empty)\n";
      (void)opened.Store->Close();
      return;
    }
    if (!*empty)
      fatal(std::string(kHasData) +
            "refusing to seed (pass --force to seed anyway, or --if-empty to skip silently instead of erroring; "
            "existing rows are upserted/added, never deleted)");
  }
  applyOrFatal(opened.Config, *opened.Store, *file);
  if (auto st = opened.Store->Close(); !st) fatal(st.error());
  std::cout << "seed complete\n";
}

void runAuthInit(const std::vector<std::string>& args) {
  FlagSet flags("auth init");
  auto* configPath = flags.String("config", "config.yaml", "path to config.yaml");
  auto* from = flags.String("from", "",
                            "import an existing seed file instead of running the interactive wizard (same format as "
                            "'velmo auth seed --file')");
  parseFlagsOrExit(flags, args);
  std::string tokenPath = seed::initTokenPath(*configPath);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(tokenPath, ec)))
    fatal(fmt::format(
        "an unclaimed initial credential file already exists at {} from a previous run \u2014 copy that token "
        "somewhere safe and delete the file before running init again",
        quote(tokenPath)));
  if (from->empty()) return runAuthInitInteractive(*configPath);

  auto cfg = config::Load(*configPath);
  if (!cfg) fatal(cfg.error());
  auto store = adminstore::New(cfg->Store.Driver, cfg->Store.Path, cfg->Store.DSN);
  if (!store) fatal(store.error().Wrap("opening admin store"));
  auto empty = (*store)->IsEmpty(Context::Background());
  if (!empty) fatal(empty.error());
  if (!*empty) fatal(std::string(kHasData) + "refusing to init");
  applyOrFatal(*cfg, **store, *from);
  if (auto st = (*store)->Close(); !st) fatal(st.error());
  std::cout << "imported from " << *from << "\n";
}

}  // namespace velmo::cmd
