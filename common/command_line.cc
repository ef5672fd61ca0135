#include <algorithm>
#include <string>

#include "common/runtime.h"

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

}  // namespace zt
