/*
 * Pins down the name parsing, the exact error texts, the persona columns and the rule that an
 * environment entry can lower a role but not raise it. The column sizes are written out here
 * rather than read from the persona table, so adding a feature to a column means raising its count
 * in this file.
 */
#include "auth/role.h"

#include <gtest/gtest.h>

namespace vl::auth {
namespace {

TEST(Role, ParsesNamesWithoutCaseAndNothingElse) {
  EXPECT_EQ(*ParseRole("Deployer"), Role::kDeployer);
  EXPECT_EQ(*ParseRole("ADMIN"), Role::kAdmin);
  EXPECT_EQ(ParseRole(" admin").error().message(),
            "unknown role \" admin\" (valid: viewer, operator, deployer, admin)");
  EXPECT_EQ(ParseRole("").error().message(),
            "unknown role \"\" (valid: viewer, operator, deployer, admin)");
  EXPECT_EQ(String(Role::kNone), "unknown");
  // One past kAdmin: a cast value with no name row takes the same path as kNone.
  EXPECT_EQ(String(static_cast<Role>(5)), "unknown");
  EXPECT_EQ(String(Role::kOperator), "operator");
  EXPECT_LT(Role::kViewer, Role::kOperator);
  EXPECT_LT(Role::kDeployer, Role::kAdmin);
}

TEST(Persona, ParsesAndGrantsItsColumn) {
  EXPECT_EQ(ParsePersona("DevOps")->String(), "devops");
  EXPECT_TRUE(ParsePersona("")->empty());
  EXPECT_EQ(ParsePersona("ops").error().message(),
            "unknown persona \"ops\" (valid: developer, devops, dba, qa, manager, user)");

  Persona none;
  EXPECT_TRUE(none.Allows("services"));
  // The empty persona is answered before the feature is looked at, so even an unknown feature
  // passes.
  EXPECT_TRUE(none.Allows("no-such-feature"));
  EXPECT_EQ(none.FeatureList(), AllFeatures());
  EXPECT_EQ(AllFeatures().size(), 19u);

  EXPECT_FALSE(Persona("devops").Allows("jmeter"));
  EXPECT_FALSE(Persona("devops").Allows("db.write"));
  EXPECT_EQ(Persona("user").FeatureList(),
            (std::vector<std::string>{"customactions", "status", "briefing"}));
  // Built by the constructor, which skips ParsePersona's check of the name.
  EXPECT_TRUE(Persona("bogus").FeatureList().empty());
  EXPECT_FALSE(Persona("bogus").Allows("status"));

  // Sizes of the columns, and the features that only one persona has.
  std::map<std::string, size_t> sizes = {{"developer", 15}, {"devops", 17}, {"dba", 8},
                                         {"qa", 12},        {"manager", 6}, {"user", 3}};
  for (const auto& p : AllPersonas()) {
    // A persona missing from the map would read as size 0 here, because operator[] adds it, and so
    // fail unless its column is empty.
    EXPECT_EQ(Persona(p).FeatureList().size(), sizes[p]) << p;
    EXPECT_EQ(Persona(p).Allows("db.write"), p == "dba") << p;
    EXPECT_EQ(Persona(p).Allows("terminal"), p == "devops") << p;
    EXPECT_EQ(Persona(p).Allows("hostclean"), p == "devops") << p;
  }
}

TEST(EnvRoles, ParseTrimsIdsAndWrapsRoleErrors) {
  auto ok = ParseEnvRoles({{" prod ", "Viewer"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (EnvRoles{{"prod", Role::kViewer}}));
  EXPECT_TRUE(ParseEnvRoles({})->empty());
  EXPECT_EQ(ParseEnvRoles({{"  ", "viewer"}}).error().message(),
            "environment role with an empty environment id");
  // The id is put in front of ParseRole's own message, which stays whole.
  EXPECT_EQ(ParseEnvRoles({{"x", "owner"}}).error().message(),
            "environment \"x\": unknown role \"owner\" (valid: viewer, operator, deployer, admin)");
}

TEST(EnvRoles, EffectiveRoleOnlyLowers) {
  EnvRoles prod_viewer = {{"prod", Role::kViewer}};
  EXPECT_EQ(EffectiveRole(Role::kAdmin, prod_viewer, "prod"), Role::kViewer);
  // The entry is higher than the base, so the base stands.
  EXPECT_EQ(EffectiveRole(Role::kViewer, {{"prod", Role::kAdmin}}, "prod"), Role::kViewer);
  EXPECT_EQ(EffectiveRole(Role::kAdmin, prod_viewer, ""), Role::kAdmin);
  EXPECT_EQ(EffectiveRole(Role::kAdmin, prod_viewer, "dev"), Role::kAdmin);
  EXPECT_EQ(EffectiveRole(Role::kDeployer, {}, "prod"), Role::kDeployer);
}

}  // namespace
}  // namespace vl::auth
