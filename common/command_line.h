// The program frame: what a program is given to work with, its command line,
// and the main of every real program.
//
//   int main(int argc, char** argv) {
//     return program_main(argc, argv, kSortProgram,
//                         [](Runtime& rt, const CommandLine&) {
//                           return run_sort(rt);
//                         });
//   }
#ifndef ZT_COMMON_COMMAND_LINE_H_
#define ZT_COMMON_COMMAND_LINE_H_

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/dry_run_file_system.h"
#include "common/file_system.h"
#include "common/keyboard.h"
#include "common/record_files.h"

namespace zt {

// What a program is given to work with.
struct Runtime {
  Runtime(FileSystem& fs, Console& console, Keyboard& keyboard,
          std::ostream& errors)
      : fs(fs),
        console(console),
        keyboard(keyboard),
        errors(errors),
        files(fs) {}
  FileSystem& fs;
  Console& console;
  Keyboard& keyboard;
  std::ostream& errors;  // one-line reports for the user (standard error)
  RecordFiles files;
};

// Exit statuses shared by the programs.
enum ExitStatus : int {
  kExitDone = 0,
  kExitFailed = 1,
  kExitUsage = 2,
  kExitRefused = 3,
};

// An option of a program that takes a value, given as `--format csv` or
// `--format=csv`, at most once.
struct ValueOption {
  std::string name;                  // "--format"
  std::vector<std::string> choices;  // the values it takes; empty: any
};

// The command line of every program: an optional directory operand,
// `--help`, `--version`, and the program's own flags and value options.
struct CommandLine {
  std::string directory = ".";
  bool help = false;
  bool version = false;
  std::vector<std::string> flags;  // those of `allowed_flags` that were given
  // The value options that were given, with their values.
  std::vector<std::pair<std::string, std::string>> values;
  bool has_flag(std::string_view flag) const;
  std::optional<std::string> value(std::string_view option) const;
};

// Parses argv[1..]; returns nothing (and says why in `error`) for anything
// else than the forms above: an unknown option, a value option without its
// value, with a value not among its choices or given twice, a second
// operand.
std::optional<CommandLine> parse_command_line(
    int argc, const char* const* argv,
    const std::vector<std::string>& allowed_flags,
    const std::vector<ValueOption>& value_options, std::string& error);
// The same for a program without value options.
std::optional<CommandLine> parse_command_line(
    int argc, const char* const* argv,
    const std::vector<std::string>& allowed_flags, std::string& error);

inline constexpr std::string_view kVersion = ZT_VERSION;

// What a program's main needs to know about the program.
struct ProgramInfo {
  std::string_view name;   // "zt-sort"
  std::string_view usage;  // "[DIR]": what follows the name in the usage line
  std::string_view help;   // the rest of --help: what it does, exit statuses
  std::vector<std::string> flags;  // its own flags, besides --help/--version
  std::vector<ValueOption> value_options = {};  // its options with values
};

// The body of a real program, given the opened directory and the run-time
// over it, standard output and standard input.
using ProgramBody = std::function<int(Runtime&, const CommandLine&)>;

// What a program run dry would do: its exit status, what it would say on
// standard error, and the files it would write or delete.
struct DryRun {
  int status = 0;
  std::string message;
  std::vector<FileChange> changes;
  // The first failure of the directory itself while it was read, if any.
  std::optional<Failure> failure_underneath;
  // The message without the program's name in front and without the line
  // ends, its lines joined by "; ".
  std::string said(std::string_view program) const;
};

// Runs `program` over a dry-run file system on `directory`, with a silent
// console and a keyboard that answers "y", and tells what it did.  The
// directory is only read.
DryRun run_dry(FileSystem& directory,
               const std::function<int(Runtime&)>& program);

// The files of a dry run, one line each ("REVIEW.ZTF  would be written,
// 2374 bytes"), each line after `indent`.
void print_changes(const std::vector<FileChange>& changes, std::ostream& out,
                   std::string_view indent = "");

// Handles the command line (--help, --version, bad usage: usage on standard
// error and status 2, touching nothing), opens the directory (a directory
// that cannot be opened: a message and status 2), prepares the process,
// refuses a start with one of the database's files as an inherited
// descriptor (inherited.h: status 2, touching nothing) and runs the body.
int program_main(int argc, const char* const* argv, const ProgramInfo& info,
                 const ProgramBody& body);

}  // namespace zt

#endif  // ZT_COMMON_COMMAND_LINE_H_
