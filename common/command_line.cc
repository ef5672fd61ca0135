#include "common/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "common/posix_file_system.h"
#include "common/process.h"

namespace zt {

bool CommandLine::has_flag(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::optional<CommandLine> parse_command_line(
    int argc, const char* const* argv,
    const std::vector<std::string>& allowed_flags, std::string& error) {
  CommandLine line;
  bool have_directory = false;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && arg == "--help") {
      line.help = true;
    } else if (!options_ended && arg == "--version") {
      line.version = true;
    } else if (!options_ended && arg.size() > 1 && arg[0] == '-') {
      if (std::find(allowed_flags.begin(), allowed_flags.end(), arg) ==
          allowed_flags.end()) {
        error = "unknown option '" + arg + "'";
        return std::nullopt;
      }
      if (!line.has_flag(arg)) line.flags.push_back(arg);
    } else if (have_directory) {
      error = "more than one directory given";
      return std::nullopt;
    } else if (arg.empty()) {
      error = "empty directory name";
      return std::nullopt;
    } else {
      line.directory = arg;
      have_directory = true;
    }
  }
  return line;
}

DryRun run_dry(FileSystem& directory,
               const std::function<int(Runtime&)>& program) {
  DryRunFileSystem dry(directory);
  SilentConsole console;
  ScriptedKeyboard keyboard({"y"});
  std::ostringstream errors;
  DryRun result;
  {
    Runtime rt(dry, console, keyboard, errors);
    result.status = program(rt);
  }
  result.message = errors.str();
  result.changes = dry.changes();
  result.failure_underneath = dry.failure_underneath();
  return result;
}

std::string DryRun::said(std::string_view program) const {
  std::string text;
  std::istringstream lines(message);
  std::string line;
  const std::string prefix = std::string(program) + ": ";
  while (std::getline(lines, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0)
      line.erase(0, prefix.size());
    if (line.empty()) continue;
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

void print_changes(const std::vector<FileChange>& changes, std::ostream& out,
                   std::string_view indent) {
  if (changes.empty()) {
    out << indent << "no file would be written or deleted\n";
    return;
  }
  std::size_t width = 0;
  for (const FileChange& c : changes) width = std::max(width, c.name.size());
  for (const FileChange& c : changes) {
    out << indent << c.name << std::string(width + 2 - c.name.size(), ' ');
    if (c.deleted) {
      out << "would be deleted\n";
    } else {
      out << (c.existed ? "would be written, " : "would be created, ") << c.size
          << (c.size == 1 ? " byte\n" : " bytes\n");
    }
  }
}

namespace {

void print_usage(std::ostream& out, const ProgramInfo& info) {
  out << "Usage: " << info.name << " [OPTION]...";
  if (!info.usage.empty()) out << " " << info.usage;
  out << "\n";
}

}  // namespace

int program_main(int argc, const char* const* argv, const ProgramInfo& info,
                 const ProgramBody& body) {
  std::string error;
  std::optional<CommandLine> line =
      parse_command_line(argc, argv, info.flags, error);
  if (!line) {
    std::cerr << info.name << ": " << error << "\n";
    print_usage(std::cerr, info);
    std::cerr << "Try '" << info.name << " --help' for more information.\n";
    return kExitUsage;
  }
  if (line->help) {
    print_usage(std::cout, info);
    std::cout << info.help;
    return kExitDone;
  }
  if (line->version) {
    std::cout << info.name << " " << kVersion << "\n";
    return kExitDone;
  }
  prepare_process();
  std::unique_ptr<PosixFileSystem> fs;
  try {
    fs = std::make_unique<PosixFileSystem>(line->directory);
  } catch (const Failure& failure) {
    std::cerr << info.name << ": cannot use directory '" << line->directory
              << "': " << failure.detail() << "\n";
    return kExitUsage;
  }
  try {
    StreamConsole console(STDOUT_FILENO);
    TerminalKeyboard keyboard(STDIN_FILENO);
    Runtime runtime(*fs, console, keyboard, std::cerr);
    int status = body(runtime, *line);
    std::cout.flush();
    return status;
  } catch (const Failure& failure) {
    // A failure no program path took up: the run-time's own report.
    std::cerr << info.name << ": Error " << failure.code() << ": "
              << failure.detail() << "\n";
    return kExitFailed;
  } catch (const std::bad_alloc&) {
    std::cerr << info.name << ": Error " << kOutOfMemory << ": out of memory\n";
    return kExitFailed;
  }
}

}  // namespace zt
