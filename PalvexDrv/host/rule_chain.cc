#include "PalvexDrv/host/rule_chain.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

extern char** environ;

namespace {

const char* const kTools[] = {"iptables", "ip6tables"};

ToolArgs Queue(const SRuleChainConfig& config, ToolArgs match) {
  ToolArgs args = {"-w", "-A", config.chain};
  args.insert(args.end(), match.begin(), match.end());
  for (const char* word : {"-j", "NFQUEUE", "--queue-num"}) args.emplace_back(word);
  args.push_back(std::to_string(config.queueNumber));
  args.emplace_back("--queue-bypass");
  return args;
}

std::string Hex(uint32_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

}  // namespace

std::vector<ToolArgs> ChainInstallCommands(const SRuleChainConfig& config) {
  const std::string& c = config.chain;
  std::vector<ToolArgs> commands = {
      {"-w", "-N", c},
      {"-w", "-A", c, "-p", "tcp", "-m", "mark", "--mark", Hex(config.blockMark), "-j", "REJECT", "--reject-with",
       "tcp-reset"},
  };
  if (config.ownMark != 0) commands.push_back({"-w", "-A", c, "-m", "mark", "--mark", Hex(config.ownMark), "-j", "ACCEPT"});
  // --syn in the words the tool lists it with, so that the listing can be
  // matched against these commands.
  for (ToolArgs rule : {Queue(config, {"-p", "udp"}),
                        Queue(config, {"-p", "tcp", "--tcp-flags", "FIN,SYN,RST,ACK", "SYN"}),
                        ToolArgs{"-w", "-I", "OUTPUT", "1", "-p", "udp", "--dport", "53", "-j", c},
                        ToolArgs{"-w", "-I", "OUTPUT", "1", "-p", "tcp", "--dport", "53", "-j", c},
                        ToolArgs{"-w", "-I", "INPUT", "1", "-p", "udp", "--sport", "53", "-j", c}})
    commands.push_back(std::move(rule));
  return commands;
}

std::vector<ToolArgs> ChainRemoveCommands(std::string_view chain, std::string_view outputListing,
                                          std::string_view inputListing) {
  std::vector<ToolArgs> commands;
  for (std::string_view listing : {outputListing, inputListing}) {
    std::istringstream lines{std::string(listing)};
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      ToolArgs rule;
      std::string word;
      while (words >> word) rule.push_back(word);
      bool jumps = false;
      for (size_t i = 0; i + 1 < rule.size(); ++i)
        if (rule[i] == "-j" && rule[i + 1] == chain) jumps = true;
      if (!jumps || rule.empty() || rule[0] != "-A") continue;
      rule[0] = "-D";
      rule.insert(rule.begin(), "-w");
      commands.push_back(rule);
    }
  }
  commands.push_back({"-w", "-F", std::string(chain)});
  commands.push_back({"-w", "-X", std::string(chain)});
  return commands;
}

namespace {

ToolArgs Words(const std::string& line) {
  std::istringstream words(line);
  ToolArgs out;
  std::string word;
  while (words >> word) out.push_back(word);
  return out;
}

// Whether every word of want is in have, in order; the tool adds its own
// ("-m udp") between them.
bool InOrder(const ToolArgs& have, const ToolArgs& want) {
  auto at = have.begin();
  for (const std::string& word : want) {
    at = std::find(at, have.end(), word);
    if (at == have.end()) return false;
    ++at;
  }
  return true;
}

// An install command as the listing shows its rule: "-A <chain> <match>".
ToolArgs AsListed(const ToolArgs& command) {
  ToolArgs rule(command.begin() + 1, command.end());  // without "-w"
  if (rule[0] == "-I") rule.erase(rule.begin() + 2);  // the position
  rule[0] = "-A";
  return rule;
}

std::string JumpText(const ToolArgs& rule) {
  // "-A OUTPUT -p udp --dport 53 -j C"
  return "the jump from " + rule[1] + " for " + rule[3] + (rule[4] == "--dport" ? " to" : " from") + " port " + rule[5];
}

}  // namespace

std::string MissingRules(const SRuleChainConfig& config, std::string_view listing) {
  std::vector<ToolArgs> chainRules, others;
  bool chain = false;
  std::istringstream lines{std::string(listing)};
  std::string line;
  while (std::getline(lines, line)) {
    ToolArgs rule = Words(line);
    if (rule.size() < 2) continue;
    if (rule[0] == "-N" && rule[1] == config.chain) chain = true;
    if (rule[0] == "-A") (rule[1] == config.chain ? chainRules : others).push_back(std::move(rule));
  }
  std::vector<std::string> missing;
  std::vector<ToolArgs> wantChain;
  for (const ToolArgs& command : ChainInstallCommands(config)) {
    if (command[1] == "-N") continue;
    ToolArgs rule = AsListed(command);
    if (rule[1] == config.chain) {
      wantChain.push_back(std::move(rule));
    } else if (std::none_of(others.begin(), others.end(), [&](const ToolArgs& have) { return InOrder(have, rule); })) {
      missing.push_back(JumpText(rule));
    }
  }
  bool rulesStand = chainRules.size() == wantChain.size();
  for (size_t i = 0; rulesStand && i < wantChain.size(); ++i) rulesStand = InOrder(chainRules[i], wantChain[i]);
  if (!chain)
    missing.insert(missing.begin(), "the chain " + config.chain);
  else if (!rulesStand)
    missing.insert(missing.begin(), "the rules of the chain " + config.chain);
  std::string text;
  for (size_t i = 0; i < missing.size(); ++i)
    text += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
  return text;
}

int RunTool(const std::string& tool, const ToolArgs& args, std::string* output) {
  int pipeFds[2] = {-1, -1};
  if (output && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  // The tools' complaints about a chain that is not there are expected noise.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!output) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int spawned = posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output) close(pipeFds[1]);
  if (spawned != 0) {
    if (output) close(pipeFds[0]);
    return -1;
  }
  if (output) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) output->append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CRuleChain::Install(std::string& error) {
  for (const char* tool : kTools) RemoveFor(tool);
  m_installed = true;
  for (const char* tool : kTools) {
    if (!InstallFor(tool, error)) {
      Remove();
      return false;
    }
  }
  if (m_config.checkInterval.count() > 0) {
    m_stopChecks = false;
    m_checker = std::thread([this] { Check(); });
  }
  return true;
}

bool CRuleChain::InstallFor(const std::string& tool, std::string& error) {
  for (const ToolArgs& args : ChainInstallCommands(m_config)) {
    if (RunTool(tool, args) == 0) continue;
    error = tool;
    for (const std::string& arg : args) error += " " + arg;
    error += " failed";
    return false;
  }
  return true;
}

void CRuleChain::Remove() {
  StopChecks();
  if (!m_installed) return;
  for (const char* tool : kTools) RemoveFor(tool);
  m_installed = false;
}

std::vector<SRuleRestore> CRuleChain::RestoreMissing() {
  std::vector<SRuleRestore> done;
  for (const char* tool : kTools) {
    std::string listing;
    // A listing that fails (the lock held too long) says nothing is gone.
    if (RunTool(tool, {"-w", "-S"}, &listing) != 0) continue;
    SRuleRestore restore{tool, MissingRules(m_config, listing), {}};
    if (restore.missing.empty()) continue;
    RemoveFor(tool);
    if (!InstallFor(tool, restore.error)) RemoveFor(tool);
    done.push_back(std::move(restore));
  }
  return done;
}

void CRuleChain::Check() {
  std::unique_lock lock(m_mutex);
  while (!m_wake.wait_for(lock, m_config.checkInterval, [this] { return m_stopChecks; })) {
    lock.unlock();
    for (const SRuleRestore& restore : RestoreMissing())
      if (m_config.restored) m_config.restored(restore);
    lock.lock();
  }
}

void CRuleChain::StopChecks() {
  {
    std::lock_guard lock(m_mutex);
    m_stopChecks = true;
  }
  m_wake.notify_all();
  if (m_checker.joinable()) m_checker.join();
}

std::optional<unsigned> CRestoreWarnings::Take(std::chrono::steady_clock::time_point now) {
  if (m_tokens < kBurst) {
    const auto periods = static_cast<int>((now - m_refilled) / kWindow);
    m_tokens = std::min(kBurst, m_tokens + periods);
    m_refilled += periods * kWindow;
  }
  if (m_tokens == 0) {
    ++m_held;
    return std::nullopt;
  }
  // The minute of the first token taken from a full set starts now.
  if (m_tokens == kBurst) m_refilled = now;
  --m_tokens;
  const unsigned held = m_held;
  m_held = 0;
  return held;
}

void CRuleChain::RemoveLeftovers() {
  for (const char* tool : kTools) RemoveFor(tool);
}

void CRuleChain::RemoveFor(const std::string& tool) {
  std::string output, input;
  RunTool(tool, {"-w", "-S", "OUTPUT"}, &output);
  RunTool(tool, {"-w", "-S", "INPUT"}, &input);
  for (const ToolArgs& args : ChainRemoveCommands(m_config.chain, output, input)) RunTool(tool, args);
}
