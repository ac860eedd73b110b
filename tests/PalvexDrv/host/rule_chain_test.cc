#include "PalvexDrv/host/rule_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

bool Has(const ToolArgs& args, std::initializer_list<const char*> words) {
  auto it = args.begin();
  for (const char* word : words) {
    it = std::find(it, args.end(), word);
    if (it == args.end()) return false;
  }
  return true;
}

TEST(RuleChain, RejectsTheBlockMarkBeforeAnythingIsQueuedAndEveryQueueRuleBypasses) {
  SRuleChainConfig config{"PALVEXDRV", 77, 0x70640002};
  auto commands = ChainInstallCommands(config);
  ASSERT_GE(commands.size(), 4u);
  EXPECT_THAT(commands[0], ElementsAre("-w", "-N", "PALVEXDRV"));
  EXPECT_TRUE(Has(commands[1], {"-A", "PALVEXDRV", "tcp", "--mark", "0x70640002", "REJECT", "tcp-reset"}));
  int queues = 0;
  for (const ToolArgs& args : commands) {
    if (!Has(args, {"NFQUEUE"})) continue;
    ++queues;
    EXPECT_TRUE(Has(args, {"-A", "PALVEXDRV", "--queue-num", "77", "--queue-bypass"}));
    EXPECT_FALSE(Has(args, {"DROP"}));
  }
  EXPECT_EQ(queues, 2);  // datagrams, and TCP SYNs
  EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                          [](const ToolArgs& a) { return Has(a, {"OUTPUT", "udp", "--dport", "53", "PALVEXDRV"}); }));
  EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                          [](const ToolArgs& a) { return Has(a, {"OUTPUT", "tcp", "--dport", "53", "PALVEXDRV"}); }));
  EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                          [](const ToolArgs& a) { return Has(a, {"INPUT", "udp", "--sport", "53", "PALVEXDRV"}); }));
}

TEST(RuleChain, AcceptsTheOwnMarkAfterTheResetAndBeforeAnythingIsQueued) {
  SRuleChainConfig config{"PALVEXDRV", 77, 0x70640002, 0x70640001};
  auto commands = ChainInstallCommands(config);
  auto accept = std::find_if(commands.begin(), commands.end(),
                             [](const ToolArgs& a) { return Has(a, {"-A", "PALVEXDRV", "--mark", "0x70640001", "ACCEPT"}); });
  auto reset = std::find_if(commands.begin(), commands.end(), [](const ToolArgs& a) { return Has(a, {"REJECT"}); });
  auto queue = std::find_if(commands.begin(), commands.end(), [](const ToolArgs& a) { return Has(a, {"NFQUEUE"}); });
  ASSERT_NE(accept, commands.end());
  EXPECT_LT(reset, accept);
  EXPECT_LT(accept, queue);
  // Without a mark there is nothing to accept by.
  config.ownMark = 0;
  for (const ToolArgs& args : ChainInstallCommands(config)) EXPECT_FALSE(Has(args, {"ACCEPT"}));
}

TEST(RuleChain, RemovesEveryJumpOfTheListingsAndNoOtherRule) {
  const char* output =
      "-P OUTPUT ACCEPT\n"
      "-A OUTPUT -p udp -m udp --dport 53 -j PALVEXDRV\n"
      "-A OUTPUT -p udp -m udp --dport 53 -j PALVEXDRV\n"  // a leftover of an earlier run
      "-A OUTPUT -p tcp -j PALVEXDRV_OTHER\n"
      "-A OUTPUT -d 10.0.0.1/32 -j ACCEPT\n";
  const char* input = "-P INPUT ACCEPT\n-A INPUT -p udp -m udp --sport 53 -j PALVEXDRV\n";
  auto commands = ChainRemoveCommands("PALVEXDRV", output, input);
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_THAT(commands[0], ElementsAre("-w", "-D", "OUTPUT", "-p", "udp", "-m", "udp", "--dport", "53", "-j", "PALVEXDRV"));
  EXPECT_EQ(commands[1], commands[0]);
  EXPECT_THAT(commands[2], ElementsAre("-w", "-D", "INPUT", "-p", "udp", "-m", "udp", "--sport", "53", "-j", "PALVEXDRV"));
  EXPECT_THAT(commands[3], ElementsAre("-w", "-F", "PALVEXDRV"));
  EXPECT_THAT(commands[4], ElementsAre("-w", "-X", "PALVEXDRV"));
}

TEST(RuleChain, RunToolReportsExitStatusOutputAndAMissingTool) {
  std::string output;
  EXPECT_EQ(RunTool("sh", {"-c", "echo hello; exit 3"}, &output), 3);
  EXPECT_EQ(output, "hello\n");
  EXPECT_EQ(RunTool("palvex-no-such-tool", {}), -1);
}

// The filter table as the tool lists it with everything installed.
constexpr const char* kListed =
    "-P INPUT ACCEPT\n"
    "-P OUTPUT ACCEPT\n"
    "-N PALVEXDRV\n"
    "-A INPUT -p udp -m udp --sport 53 -j PALVEXDRV\n"
    "-A OUTPUT -p tcp -m tcp --dport 53 -j PALVEXDRV\n"
    "-A OUTPUT -p udp -m udp --dport 53 -j PALVEXDRV\n"
    "-A PALVEXDRV -p tcp -m mark --mark 0x70640002 -j REJECT --reject-with tcp-reset\n"
    "-A PALVEXDRV -m mark --mark 0x70640001 -j ACCEPT\n"
    "-A PALVEXDRV -p udp -j NFQUEUE --queue-num 5353 --queue-bypass\n"
    "-A PALVEXDRV -p tcp -m tcp --tcp-flags FIN,SYN,RST,ACK SYN -j NFQUEUE --queue-num 5353 --queue-bypass\n";

std::string Without(std::string text, const std::string& line) {
  text.erase(text.find(line), line.size() + 1);
  return text;
}

TEST(RuleChain, MissingRulesNamesWhatAnotherProgramTookAway) {
  const SRuleChainConfig config{"PALVEXDRV", 5353, 0x70640002, 0x70640001};
  const std::string listed = kListed;
  const std::string udpQueue = "-A PALVEXDRV -p udp -j NFQUEUE --queue-num 5353 --queue-bypass";
  struct SCase {
    const char* name;
    std::string listing;
    const char* missing;
  } cases[] = {
      {"all_there", listed, ""},
      {"another_firewalls_rule_before_ours",
       "-A OUTPUT -d 10.0.0.0/8 -j ACCEPT\n-A INPUT -i lo -j ACCEPT\n" + listed, ""},
      {"one_jump", Without(listed, "-A INPUT -p udp -m udp --sport 53 -j PALVEXDRV"),
       "the jump from INPUT for udp from port 53"},
      {"both_output_jumps",
       Without(Without(listed, "-A OUTPUT -p tcp -m tcp --dport 53 -j PALVEXDRV"),
               "-A OUTPUT -p udp -m udp --dport 53 -j PALVEXDRV"),
       "the jump from OUTPUT for udp to port 53 and the jump from OUTPUT for tcp to port 53"},
      {"a_rule_of_the_chain", Without(listed, udpQueue), "the rules of the chain PALVEXDRV"},
      {"the_chains_rules_in_another_order", Without(listed, udpQueue) + udpQueue + "\n",
       "the rules of the chain PALVEXDRV"},
      {"an_other_queue", std::regex_replace(listed, std::regex("5353"), "77"), "the rules of the chain PALVEXDRV"},
      {"flushed_ruleset", "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n",
       "the chain PALVEXDRV, the jump from OUTPUT for udp to port 53, the jump from OUTPUT for tcp to port 53 and "
       "the jump from INPUT for udp from port 53"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MissingRules(config, c.listing), c.missing);
  }
}

TEST(RuleChain, RestorationsAreToldInABurstThenOnceAMinuteWithThoseHeldBack) {
  using namespace std::chrono_literals;
  CRestoreWarnings warnings;
  const auto start = std::chrono::steady_clock::time_point() + 1h;
  for (int i = 0; i < CRestoreWarnings::kBurst; ++i) EXPECT_EQ(warnings.Take(start + i * 1s), 0u) << i;
  // A tool that keeps removing the rules every second from then on.
  auto at = start + CRestoreWarnings::kBurst * 1s;
  for (; at < start + CRestoreWarnings::kWindow; at += 1s) EXPECT_FALSE(warnings.Take(at).has_value());
  EXPECT_EQ(warnings.Take(at), unsigned((CRestoreWarnings::kWindow - CRestoreWarnings::kBurst * 1s) / 1s));
  EXPECT_FALSE(warnings.Take(at + 1s).has_value());
  EXPECT_FALSE(warnings.Take(start + 2 * CRestoreWarnings::kWindow - 1s).has_value());
  EXPECT_EQ(warnings.Take(start + 2 * CRestoreWarnings::kWindow), 2u);
  // Quiet long enough, a whole burst is told again.
  at = start + 10 * CRestoreWarnings::kWindow;
  for (int i = 0; i < CRestoreWarnings::kBurst; ++i) EXPECT_EQ(warnings.Take(at + i * 1s), 0u) << i;
  EXPECT_FALSE(warnings.Take(at + CRestoreWarnings::kBurst * 1s).has_value());
}

}  // namespace
