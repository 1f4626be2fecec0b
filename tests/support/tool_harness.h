// Shared ground for the tool tests: generates a connector's tools from a policy text over an
// open driver, calls them as the MCP layer would, and reads the audit entries back from a real
// SQLite audit store.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audit/store.h"
#include "config/policy.h"
#include "driver/driver.h"
#include "policy/engine.h"
#include "support/tempdir.h"
#include "tools/tools.h"

namespace velmo::testing {

class ToolHarness : public ::testing::Test {
 protected:
  class NullOutput : public audit::Output {
   public:
    void Write(std::string_view) override {}
  };

  // Introspects the driver, opens the audit store and generates the tools of policyYAML.
  void open(std::shared_ptr<driver::Driver> drv, std::string policyYAML) {
    driver_ = std::move(drv);
    policyYAML_ = std::move(policyYAML);
    auto model = driver_->Introspect(Context::Background());
    ASSERT_TRUE(model) << model.error().message();
    model_ = std::make_shared<const schema::SchemaModel>(*model);
    auto store = audit::Store::OpenStore(dir_.path() + "/audit.db");
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    logger_ = audit::Logger::New(std::make_shared<NullOutput>());
    logger_->WithStore(store_);
    generate({});
  }
  void TearDown() override {
    if (driver_) driver_->Close();
  }

  void generate(std::map<std::string, config::IdentityPolicy> identities) {
    auto policy = config::DecodePolicyYAML(policyYAML_);
    ASSERT_TRUE(policy) << policy.error().message();
    policy->ApplyDefaults();
    auto valid = config::ValidatePolicyAgainstSchema("shop", *policy, *model_);
    ASSERT_TRUE(valid) << valid.error().message();
    auto engine = std::make_shared<policy::Engine>(*policy, *model_);
    engine->WithIdentities(std::move(identities));
    defs_ = tools::GenerateForConnector("shop", model_, engine, driver_, logger_);
  }

  const tools::Definition& tool(const std::string& name) {
    for (const auto& d : defs_)
      if (d.Tool.Name == name) return d;
    ADD_FAILURE() << "no tool " << name;
    return defs_.front();
  }

  std::vector<std::string> toolNames() const {
    std::vector<std::string> names;
    for (const auto& d : defs_) names.push_back(d.Tool.Name);
    return names;
  }

  // Calls a tool as identity (empty: anonymous) and returns the result.
  mcp::CallToolResult call(const std::string& name, const std::string& args, const std::string& identity = "") {
    mcp::CallToolRequest req;
    req.Name = name;
    if (!args.empty()) req.Arguments = nlohmann::json::parse(args);
    if (!identity.empty()) req.Extra.Token = mcp::TokenInfo{identity, {}, std::nullopt};
    req.Client = mcp::ClientInfo{"probe", "1.0"};
    req.Extra.Header.Add("X-Velmo-Request-ID", "r-1");
    auto r = tool(name).Handler(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : mcp::CallToolResult{};
  }

  // The audit entries so far, oldest first.
  std::vector<audit::Entry> entries() {
    auto r = store_->Recent(Context::Background(), 100);
    EXPECT_TRUE(r);
    if (!r) return {};
    std::reverse(r->begin(), r->end());
    return *r;
  }

  TempDir dir_;
  std::string policyYAML_;
  std::shared_ptr<driver::Driver> driver_;
  std::shared_ptr<const schema::SchemaModel> model_;
  std::shared_ptr<audit::Store> store_;
  std::shared_ptr<audit::Logger> logger_;
  std::vector<tools::Definition> defs_;
};

}  // namespace velmo::testing
