#include <string.h>
#include <windows.h>

#include "common/platform.h"
#include "common/win32.h"
#include "common/win32_file_system.h"

namespace zt {

namespace {

// The ways Windows programs are asked for their help, in any case.
bool asks_for_help(const std::string& word) {
  for (const char* form : {"/?", "/h", "/help", "-?"}) {
    if (_stricmp(word.c_str(), form) == 0) return true;
  }
  return false;
}

}  // namespace

ProgramArguments program_arguments(int, const char* const*) {
  ProgramArguments arguments;
  bool options_ended = false;
  for (std::string word : command_line_arguments()) {
    if (!options_ended && word == "--") options_ended = true;
    if (!options_ended && asks_for_help(word)) word = "--help";
    // cmd.exe and PowerShell pass "C:\out\" on as it was typed, and the
    // rules of the command line make its \" a quote inside the argument.
    std::size_t quote = word.find('"');
    if (quote != std::string::npos) {
      arguments.hints.push_back(
          "'" + word +
          "': a backslash right before a closing quote keeps the quote in "
          "the argument, with what follows it; write that backslash twice: "
          "\"" +
          word.substr(0, quote) + "\\\\\"");
    }
    arguments.words.push_back(std::move(word));
  }
  return arguments;
}

std::unique_ptr<FileSystem> open_directory(const std::string& path) {
  return std::make_unique<Win32FileSystem>(path);
}

std::string own_program_file(const FileSystem& fs) {
  const auto* directory = dynamic_cast<const Win32FileSystem*>(&fs);
  if (directory == nullptr) return {};
  std::wstring program = running_program_path();
  std::size_t separator = program.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return {};
  std::optional<VolumeFileId> parent =
      file_id_at(program.substr(0, separator + 1));
  if (!parent ||
      *parent != VolumeFileId{directory->volume(), directory->file_index()})
    return {};
  // The entry under its own name and case.  A running program's file can be
  // neither deleted nor overwritten while it runs, so the entry is still the
  // program itself (unless it was renamed away and another file put in its
  // place, which goes unnoticed here).
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(program.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return {};
  FindClose(find);
  std::wstring path = directory->path() + entry.cFileName;
  if (!is_running_program(path)) return {};
  return to_utf8(entry.cFileName);
}

}  // namespace zt
