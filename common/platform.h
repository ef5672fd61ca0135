// The real system under the programs, chosen when they are built: POSIX
// (platform_posix.cc over PosixFileSystem) or Windows (platform_win32.cc
// over Win32FileSystem).  The programs never ask which one they run on.
//
//   ProgramArguments arguments = program_arguments(argc, argv);
//   std::unique_ptr<FileSystem> fs = open_directory(line.directory);
//   std::string me = own_program_file(*fs);  // "" unless run from there
#ifndef ZT_COMMON_PLATFORM_H_
#define ZT_COMMON_PLATFORM_H_

#include <memory>
#include <string>
#include <vector>

#include "common/file_system.h"

namespace zt {

// The command line after the program's name, in UTF-8, and what to tell a
// user whose run failed about the way it was written.
struct ProgramArguments {
  std::vector<std::string> words;
  std::vector<std::string> hints;
};

// POSIX: argv as it is, and no hint.  Windows: the command line as the
// system keeps it, in UTF-16 (main's argv has been through the ANSI code
// page, which cannot hold every name), with `/?`, `/h`, `/help` and `-?`
// (in any case) asking for the help as `--help` does; an argument with a quote in it, which no Windows name has,
// gets a hint on the backslash that kept it there: typed as "C:\out\", the
// argument is C:\out".
ProgramArguments program_arguments(int argc, const char* const* argv);

// The database directory `path` (on Windows also a drive letter, a path with
// backslashes or a UNC path).  Throws Failure when it cannot be opened as a
// directory.
std::unique_ptr<FileSystem> open_directory(const std::string& path);

// The entry name of the running program's own file when that file lies in
// the directory of `fs` (a real directory from open_directory) and is still
// the very program that runs; empty otherwise.  Removing that entry through
// `fs` deletes the program file, on Windows once the program has ended.
std::string own_program_file(const FileSystem& fs);

}  // namespace zt

#endif  // ZT_COMMON_PLATFORM_H_
