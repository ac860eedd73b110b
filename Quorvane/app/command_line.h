// The program's command line. Linux hands over argv, not one text: the raw
// command line is argv[1..] joined by blanks, and a switch counts only as a
// whole argument, so a path that holds "/ShowWnd" is no switch. A command
// line with a blank (more than one argument, or one with a blank in it)
// is looked at only for "/SilentLoad" after the first argument. A relative
// conf-file is made absolute against the current folder, since the copy
// that loads it may run in another. An argument that begins with "--" is an
// option of this program, never a conf-file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Quorvane/foundation/run_mode.h"

struct SAppCommandLine {
  ERunMode runMode = RunModeNormal;
  std::wstring configFile;  // the first argument that is no switch, absolute; empty when none
};

// args without the program name; cwd is the folder a relative conf-file
// is in (the current folder when empty).
SAppCommandLine ParseAppCommandLine(const std::vector<std::string>& args, const std::filesystem::path& cwd = {});

// What the options of a command line ask for before anything starts: the
// usage, the version, the crash reporter's box (`--crash-box DUMP MESSAGE`,
// the program started by itself), or nothing, so the program runs. Unknown:
// an option this program does not have, named in unknownOption.
enum class EProgramOption { Run, Help, Version, CrashBox, Unknown };
struct SProgramOptions {
  EProgramOption option = EProgramOption::Run;
  std::string unknownOption;
};
SProgramOptions ParseProgramOptions(const std::vector<std::string>& args);

// What --help prints.
std::string UsageText();
