// The driver's filters as netfilter rules: one private chain of the filter
// table, jumped to from OUTPUT (UDP and TCP to port 53) and INPUT (UDP from
// port 53), in iptables and ip6tables alike. The chain first rejects, with
// a TCP reset, a packet that carries the block mark (a connect the driver
// blocked and handed back with NF_REPEAT), accepts what the host itself
// injected (the driver would let it pass unreported, so queueing it only
// costs a round trip through the reader), then queues UDP and TCP SYNs to
// NFQUEUE with --queue-bypass, so traffic flows unchanged whenever no host
// is bound to the queue. Absorbing is a queue verdict, never a DROP rule:
// a DROP in OUTPUT makes the sender's sendto fail.
// A firewall reload (a "flush ruleset", an iptables-restore, a flushed
// OUTPUT) removes the chain or its jumps without telling anyone, and every
// query then goes past the driver; so, when asked, a thread of the chain's
// own lists the rules every checkInterval and puts back what is gone. The
// rules it makes itself are never listed as a change, since nothing but
// their absence is looked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// One restoration of the rules of one tool.
struct SRuleRestore {
  std::string tool;     // "iptables" or "ip6tables"
  std::string missing;  // what was gone: MissingRules' text
  std::string error;    // empty: restored; else the command that failed
};

struct SRuleChainConfig {
  std::string chain = "PALVEXDRV";
  uint16_t queueNumber = 5353;
  uint32_t blockMark = 0;
  uint32_t ownMark = 0;  // the injector's SO_MARK; 0: no accept rule
  // How often the installed rules are checked; 0: never.
  std::chrono::milliseconds checkInterval{0};
  // Called on the checking thread after each restoration; may be null.
  std::function<void(const SRuleRestore&)> restored = nullptr;
};

using ToolArgs = std::vector<std::string>;  // arguments after the tool's name

// The commands that create the chain and its jumps, in order.
std::vector<ToolArgs> ChainInstallCommands(const SRuleChainConfig& config);
// The commands that remove every jump to chain found in a listing of
// "-S <builtin>" (a leftover of any earlier run counts too), then flush and
// delete the chain.
std::vector<ToolArgs> ChainRemoveCommands(std::string_view chain, std::string_view outputListing,
                                          std::string_view inputListing);

// What of the installed rules a listing of "-S" (the whole filter table)
// lacks, in words for a log line ("the chain PALVEXDRV", "the jump from
// OUTPUT for udp to port 53"); empty when everything stands. A chain whose
// rules differ in number or order counts as gone.
std::string MissingRules(const SRuleChainConfig& config, std::string_view listing);

// Runs tool with args (no shell), its standard output into *output when
// given; the exit status, or -1 when it could not be started.
int RunTool(const std::string& tool, const ToolArgs& args, std::string* output = nullptr);

class CRuleChain {
 public:
  explicit CRuleChain(SRuleChainConfig config) : m_config(std::move(config)) {}
  ~CRuleChain() { Remove(); }
  // Removes what an earlier run left, then installs for IPv4 and IPv6 and
  // starts the checks. False with error naming the failing command; nothing
  // stays installed then.
  bool Install(std::string& error);
  // Ends the checks, then removes the rules. Idempotent.
  void Remove();
  // Removes the chain and its jumps whether or not this object installed
  // them: what a host that was killed left behind.
  void RemoveLeftovers();

 private:
  void RemoveFor(const std::string& tool);
  // Installs the rules of one tool; false with the failing command in error.
  bool InstallFor(const std::string& tool, std::string& error);
  // One round of the checks: puts back the rules of each tool whose listing
  // lacks some. The restorations it made.
  std::vector<SRuleRestore> RestoreMissing();
  // The checking thread's body.
  void Check();
  void StopChecks();

  SRuleChainConfig m_config;
  bool m_installed = false;
  std::thread m_checker;
  std::mutex m_mutex;  // m_stopChecks
  std::condition_variable m_wake;
  bool m_stopChecks = false;
};

// Which restorations are told in the log: up to kBurst at once, then one
// more for each minute that passes (a tool that keeps removing the rules is
// told about once a minute); a told one carries the number of those held
// back since the last.
class CRestoreWarnings {
 public:
  static constexpr int kBurst = 3;
  static constexpr std::chrono::seconds kWindow{60};
  // Counts one restoration at now; when it is to be told, the number of
  // earlier ones that were not.
  std::optional<unsigned> Take(std::chrono::steady_clock::time_point now);

 private:
  int m_tokens = kBurst;  // restorations that may be told now
  std::chrono::steady_clock::time_point m_refilled;  // when the last token came back
  unsigned m_held = 0;
};
