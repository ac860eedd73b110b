#include "Quorvane/app/command_line.h"

#include <utility>

#include "Quorvane/foundation/text_utils.h"

namespace {

const std::pair<const char*, ERunMode> kSwitches[] = {
    {"/ShowWnd", RunModeShowWindow},
    {"/ForceExit", RunModeForceExit},
    {"/ServiceMode", RunModeService},
    {"/AutoRun", RunModeAutoRun},
};

bool IsOption(const std::string& arg) { return arg.rfind("--", 0) == 0; }

bool IsSwitch(const std::string& arg) {
  if (arg == "/SilentLoad" || IsOption(arg)) return true;
  for (const auto& [name, mode] : kSwitches)
    if (arg == name) return true;
  return false;
}

// cwd + arg without its "." steps; ".." stays, as a link before it
// decides where it leads. arg as it is when no folder is known.
std::string Absolute(const std::string& arg, std::filesystem::path cwd) {
  if (arg.empty() || arg[0] == '/') return arg;
  std::error_code ec;
  if (cwd.empty()) cwd = std::filesystem::current_path(ec);
  if (ec || cwd.empty()) return arg;
  std::filesystem::path result = cwd;
  for (const auto& step : std::filesystem::path(arg))
    if (step != "." && !step.empty()) result /= step;
  return result.string();
}

}  // namespace

SAppCommandLine ParseAppCommandLine(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  SAppCommandLine result;
  for (const std::string& arg : args) {
    if (!IsSwitch(arg)) {
      result.configFile = Utf8ToWide(Absolute(arg, cwd));
      break;
    }
  }
  bool blank = args.size() > 1;
  for (const std::string& arg : args) blank = blank || arg.find(' ') != std::string::npos;
  if (blank) {
    for (size_t i = 1; i < args.size(); ++i)
      if (args[i] == "/SilentLoad") result.runMode = RunModeSilentLoad;
    return result;
  }
  if (args.empty()) return result;
  for (const auto& [name, mode] : kSwitches) {
    if (args[0] == name) {
      result.runMode = mode;
      break;
    }
  }
  return result;
}

SProgramOptions ParseProgramOptions(const std::vector<std::string>& args) {
  SProgramOptions result;
  if (args.size() == 3 && args[0] == "--crash-box") {
    result.option = EProgramOption::CrashBox;
    return result;
  }
  bool help = false, version = false;
  for (const std::string& arg : args) {
    if (!IsOption(arg)) continue;
    if (arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else {
      result.option = EProgramOption::Unknown;
      result.unknownOption = arg;
      return result;
    }
  }
  if (help) {
    result.option = EProgramOption::Help;
  } else if (version) {
    result.option = EProgramOption::Version;
  }
  return result;
}

std::string UsageText() {
  return "Usage: tarnwick [CONF-FILE [/SilentLoad] | /ShowWnd | /ForceExit | /AutoRun | /ServiceMode]\n"
         "       tarnwick --help | --version\n"
         "\n"
         "Without an argument the desktop program starts, or the running copy shows its window.\n"
         "  CONF-FILE     load this conf-file; a running copy of this user imports it\n"
         "  /SilentLoad   after CONF-FILE: import it without questions\n"
         "  /ShowWnd      show the main window also where the tray icon would hide it\n"
         "  /ForceExit    end the running copy\n"
         "  /AutoRun      the start at log-in\n"
         "  /ServiceMode  run headless, as the systemd service tarnwick.service\n"
         "  --help        print this text\n"
         "  --version     print the version\n"
         "A conf-file whose name begins with \"--\" is given as ./--NAME.\n"
         "\n"
         "More in the manual page tarnwick(1) and the guides in /usr/share/doc/tarnwick/\n"
         "(<prefix>/share/doc/tarnwick/ when installed from the source tree).\n";
}
