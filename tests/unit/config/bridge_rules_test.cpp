// Bridge topic rules: which messages cross, under which names, which
// subscriptions the bridge makes, and the loop check.
#include "config/bridge_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace bvm;
using dir = bridge_direction;

TEST(BridgeRules, ProblemsOfARule) {
  struct {
    bridge_rule rule;
    bool ok;
  } cases[] = {
      {{dir::out, "sensors/#", 1, "", ""}, true},
      {{dir::both, "#", 2, "L/", "R/"}, true},
      {{dir::in, "", 0, "local/one", "remote/one"}, true},  // one topic, renamed
      {{dir::out, "a/+/c", 0, "L/", ""}, true},
      {{dir::out, "a", 3, "", ""}, false},      // QoS
      {{dir::out, "", 0, "local", ""}, false},  // empty pattern, one prefix
      {{dir::out, "", 0, "", "remote"}, false},
      {{dir::out, "", 0, "", ""}, false},
      {{dir::out, "a/#/b", 0, "", ""}, false},  // pattern
      {{dir::out, "a+", 0, "", ""}, false},
      {{dir::out, "#", 0, "L/+/", ""}, false},  // wildcard in a prefix
      {{dir::out, "#", 0, "", "R/#"}, false},
      {{dir::out, "#", 0, std::string("L\0/", 3), ""}, false},
      {{dir::out, "#", 0, "L", ""}, false},    // "L#" is no filter
      {{dir::out, "+/x", 0, "", "R"}, false},  // "R+/x" neither
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge_rule_problem(c.rule) == nullptr, c.ok)
        << "pattern '" << c.rule.pattern << "' local '" << c.rule.local_prefix << "' remote '"
        << c.rule.remote_prefix << "'";
  }
}

// The remapping table of the bridge `topic` option, and the cases around it.
TEST(BridgeRules, RoutesOutAndInWithPrefixes) {
  struct {
    bridge_rule rule;
    const char* local;   // the topic here
    const char* remote;  // the topic upstream
  } cases[] = {
      {{dir::both, "pattern", 0, "L/", "R/"}, "L/pattern", "R/pattern"},
      {{dir::both, "pattern", 0, "L/", ""}, "L/pattern", "pattern"},
      {{dir::both, "pattern", 0, "", "R/"}, "pattern", "R/pattern"},
      {{dir::both, "pattern", 0, "", ""}, "pattern", "pattern"},
      {{dir::both, "", 0, "local", "remote"}, "local", "remote"},
      {{dir::both, "sensors/#", 0, "site/", "plant/a/"},
       "site/sensors/t1/temp",
       "plant/a/sensors/t1/temp"},
      {{dir::both, "+/status", 0, "L/", "R/"}, "L/dev7/status", "R/dev7/status"},
      {{dir::both, "#", 0, "L/", "R/"}, "L/", "R/"},  // an empty last level is a level
  };
  for (const auto& c : cases) {
    std::vector<bridge_rule> rules{c.rule};
    auto out = bridge_route_out(rules, c.local, 2);
    ASSERT_TRUE(out.has_value()) << c.local;
    EXPECT_EQ(out->topic, c.remote);
    auto in = bridge_route_in(rules, c.remote, 2);
    ASSERT_TRUE(in.has_value()) << c.remote;
    EXPECT_EQ(in->topic, c.local);
  }
}

TEST(BridgeRules, WhatDoesNotCross) {
  struct {
    bridge_rule rule;
    const char* local;   // published here; nullptr: not tried
    const char* remote;  // arriving from upstream; nullptr: not tried
  } cases[] = {
      {{dir::out, "a/#", 0, "", ""}, nullptr, "a/b"},         // out only: nothing comes in
      {{dir::in, "a/#", 0, "", ""}, "a/b", nullptr},          // in only: nothing goes out
      {{dir::both, "a/#", 0, "L/", "R/"}, "a/b", "a/b"},      // without the prefix
      {{dir::both, "a/#", 0, "L/", "R/"}, "R/a/b", "L/a/b"},  // the other side's prefix
      {{dir::both, "#", 0, "L/", "R/"}, "L", "R"},            // the parent "a/#" matches
      {{dir::both, "#", 0, "L/", ""}, "L/", nullptr},         // would be the empty topic
      {{dir::both, "#", 0, "", ""}, "$SYS/x", "$SYS/x"},      // '#' skips "$" topics
      {{dir::both, "", 0, "one", "other"}, "one/x", "other/x"},
  };
  for (const auto& c : cases) {
    std::vector<bridge_rule> rules{c.rule};
    if (c.local != nullptr) {
      EXPECT_FALSE(bridge_route_out(rules, c.local, 1)) << c.local;
    }
    if (c.remote != nullptr) {
      EXPECT_FALSE(bridge_route_in(rules, c.remote, 1)) << c.remote;
    }
  }
}

TEST(BridgeRules, FirstMatchingRuleDecidesAndQosIsTheLower) {
  std::vector<bridge_rule> rules{
      {dir::in, "x/#", 2, "in/", "up/"},
      {dir::out, "a/special", 2, "", "vip/"},
      {dir::both, "a/#", 1, "", "bulk/"},
  };
  auto r = bridge_route_out(rules, "a/special", 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->topic, "vip/a/special");
  EXPECT_EQ(r->qos, 2);
  EXPECT_EQ(r->rule, 1u);
  r = bridge_route_out(rules, "a/other", 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->topic, "bulk/a/other");
  EXPECT_EQ(r->qos, 1);  // the rule's
  r = bridge_route_out(rules, "a/other", 0);
  EXPECT_EQ(r->qos, 0);  // the message's
  r = bridge_route_in(rules, "up/x/1", 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->topic, "in/x/1");
  EXPECT_EQ(r->rule, 0u);
}

TEST(BridgeRules, SubscriptionsOnEachSide) {
  std::vector<bridge_rule> rules{
      {dir::in, "cmd/#", 1, "L/", "R/"},           {dir::out, "tele/#", 1, "L/", "R/"},
      {dir::both, "state/+", 0, "", "R/"},         {dir::in, "cmd/#", 2, "L2/", "R/"},
      {dir::in, "", 1, "local/one", "remote/one"},
  };
  EXPECT_EQ(
      bridge_remote_subscriptions(rules),
      (std::vector<bridge_subscription>{{"R/cmd/#", 2}, {"R/state/+", 0}, {"remote/one", 1}}));
  EXPECT_EQ(bridge_local_subscriptions(rules),
            (std::vector<bridge_subscription>{{"L/tele/#", 1}, {"state/+", 0}}));
}

TEST(BridgeRules, AMessageNeverGoesBackOverTheBridgeItCameIn) {
  // Two brokers bridging "shared/#" both ways: what arrives over bridge
  // "up" is published here and matches the out side of the same rule.
  std::vector<bridge_rule> rules{{dir::both, "shared/#", 1, "", ""}};
  auto in = bridge_route_in(rules, "shared/x", 1);
  ASSERT_TRUE(in);
  ASSERT_TRUE(bridge_route_out(rules, in->topic, 1));  // the rule alone would send it back
  EXPECT_FALSE(bridge_may_forward("up", "up"));
  EXPECT_TRUE(bridge_may_forward("up", "other"));  // on to a different upstream
  EXPECT_TRUE(bridge_may_forward("", "up"));       // published by a local client
}

}  // namespace
