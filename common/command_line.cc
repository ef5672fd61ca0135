#include "common/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>

#include "common/inherited.h"
#include "common/output.h"
#include "common/platform.h"
#include "common/process.h"

namespace zt {

bool CommandLine::has_flag(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

std::optional<std::string> CommandLine::value(std::string_view option) const {
  // The first match wins; parse_command_line refuses a second value for the same option, so a
  // parsed line has no other.
  for (const auto& [name, value] : values) {
    if (name == option) return value;
  }
  return std::nullopt;
}

namespace {

std::string choices_text(const std::vector<std::string>& choices) {
  std::string text;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // The separator goes before each choice but the first: two give "a or b", three give "a, b or
    // c".
    text += i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ";
    text += choices[i];
  }
  return text;
}

// A path with a space in it, typed without quotes, comes as two operands or
// more.  When the first part is no directory, the user is shown the whole
// path quoted: the operands from `first` on, argv[i] the second of them.
std::string quoting_hint(const std::string& first, int argc,
                         const char* const* argv, int i) {
  try {
    open_directory(first);
    return {};  // a directory of its own: two were meant
  } catch (const Failure&) {
  }
  std::string whole = first;
  for (; i < argc && argv[i][0] != '-'; ++i)
    whole += std::string(" ") + argv[i];
  return " ('" + first +
         "' is no directory: a path with spaces is written in quotes, \"" +
         whole + "\")";
}

}  // namespace

std::optional<CommandLine> parse_command_line(
    int argc, const char* const* argv,
    const std::vector<std::string>& allowed_flags,
    const std::vector<ValueOption>& value_options, std::string& error) {
  CommandLine line;
  bool have_directory = false;
  bool options_ended = false;
  auto value_option = [&](std::string_view name) -> const ValueOption* {
    for (const ValueOption& option : value_options) {
      if (option.name == name) return &option;
    }
    return nullptr;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && arg == "--help") {
      line.help = true;
    } else if (!options_ended && arg == "--version") {
      line.version = true;
    } else if (!options_ended && arg.size() > 1 && arg[0] == '-') {
      std::size_t equals = arg.find('=');
      if (const ValueOption* option = value_option(arg.substr(0, equals))) {
        std::optional<std::string> value;
        if (equals != std::string::npos) {
          value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
          value = argv[++i];
        }
        if (!value || value->empty()) {
          error = "option '" + option->name + "' needs a value";
          return std::nullopt;
        }
        if (!option->choices.empty() &&
            std::find(option->choices.begin(), option->choices.end(), *value) ==
                option->choices.end()) {
          error = "invalid value '" + *value + "' for '" + option->name +
                  "' (" + choices_text(option->choices) + ")";
          return std::nullopt;
        }
        if (line.value(option->name)) {
          error = "option '" + option->name + "' given twice";
          return std::nullopt;
        }
        line.values.emplace_back(option->name, *value);
      } else if (std::find(allowed_flags.begin(), allowed_flags.end(), arg) ==
                 allowed_flags.end()) {
        error = "unknown option '" + arg + "'";
        return std::nullopt;
      } else if (!line.has_flag(arg)) {
        line.flags.push_back(arg);
      }
    } else if (have_directory) {
      error = "more than one directory given" +
              quoting_hint(line.directory, argc, argv, i);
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

std::optional<CommandLine> parse_command_line(
    int argc, const char* const* argv,
    const std::vector<std::string>& allowed_flags, std::string& error) {
  return parse_command_line(argc, argv, allowed_flags, {}, error);
}

DryRun run_dry(FileSystem& directory,
               const std::function<int(Runtime&)>& program) {
  // The program sees only these objects, so its messages and changes can be collected afterwards.
  // An exception it throws is not caught here and reaches the caller.
  DryRunFileSystem dry(directory);
  SilentConsole console;
  ScriptedKeyboard keyboard({"y"});
  std::ostringstream errors;
  // The inner block ends the Runtime, which refers to the objects above, before the results are
  // gathered.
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
    // The name is removed only at the start of a line, and lines left empty are skipped: "zt-fix:
    // a\nzt-fix: b\n" becomes "a; b".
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
  // Sizes start two columns past the longest name: with names of 10 and 6 characters, the padding
  // is 2 and 6 spaces.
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

// Text for the user, std::cout's or std::cerr's: buffered, handed to the
// system in whole UTF-8 characters (a Windows console takes it as UTF-16),
// and remembering its first failure: a report or a help text that did not
// arrive (a full disk, a closed pipe, a descriptor that was closed at the
// start) must not end as a success.
class StandardText : public std::streambuf {
 public:
  // `by_line`: each line handed over as it ends, in one write (standard
  // error's reports), not piece by piece as a unit-buffered stream would.
  StandardText(int fd, bool closed_at_start, bool by_line = false)
      : fd_(fd), closed_at_start_(closed_at_start), by_line_(by_line) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }
  // The errno of the first failed write, or 0.
  int error() const { return error_; }

 protected:
  int overflow(int c) override {
    if (!flush_buffer(false)) return traits_type::eof();
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return flush_buffer(true) ? 0 : -1; }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::streamsize put = std::streambuf::xsputn(s, n);
    if (by_line_ && n > 0 &&
        std::memchr(s, '\n', static_cast<std::size_t>(n)) != nullptr)
      flush_buffer(true);
    return put;
  }

 private:
  // Everything buffered, or with `all` false everything but a character
  // cut off at the end.
  bool flush_buffer(bool all) {
    std::string_view buffered(pbase(),
                              static_cast<std::size_t>(pptr() - pbase()));
    std::size_t size = all ? buffered.size() : whole_utf8_characters(buffered);
    std::string_view rest = buffered.substr(size);
    if (size != 0) {
      if (closed_at_start_ && error_ == 0) error_ = EBADF;
      if (error_ == 0 &&
          output_system::write_text(fd_, buffered.substr(0, size)) != 0) {
        error_ = errno;
        if (fd_ == STDOUT_FILENO) end_if_reader_gone(error_);
      }
    }
    std::memmove(buffer_, rest.data(), rest.size());
    setp(buffer_, buffer_ + sizeof buffer_);
    pbump(static_cast<int>(rest.size()));
    return error_ == 0;
  }

  int fd_;
  bool closed_at_start_;
  bool by_line_;
  int error_ = 0;
  char buffer_[1 << 16];
};

// std::cout and std::cerr through StandardText while alive.
class WatchedStandardStreams {
 public:
  explicit WatchedStandardStreams(bool output_closed_at_start)
      : out_(STDOUT_FILENO, output_closed_at_start),
        err_(STDERR_FILENO, false, true),
        saved_out_(std::cout.rdbuf(&out_)),
        saved_err_(std::cerr.rdbuf(&err_)) {
    // Written a line at a time by err_ itself: unit-buffered, a report of
    // four pieces took four writes.
    std::cerr.unsetf(std::ios_base::unitbuf);
  }
  ~WatchedStandardStreams() {
    std::cout.flush();
    std::cerr.flush();
    std::cerr.setf(std::ios_base::unitbuf);
    std::cout.rdbuf(saved_out_);
    std::cerr.rdbuf(saved_err_);
  }
  WatchedStandardStreams(const WatchedStandardStreams&) = delete;
  WatchedStandardStreams& operator=(const WatchedStandardStreams&) = delete;

  // Flushes; the status a program ends with when what it printed did not
  // arrive: a message and kExitUsage, otherwise `status` unchanged.
  int finish(std::string_view program, int status) {
    // The last text may still be buffered, so an error can be judged only after this flush. A
    // write error replaces even a failing status of the body.
    std::cout.flush();
    if (out_.error() == 0) return status;
    std::cerr << program << ": write error on standard output: "
              << std::strerror(out_.error()) << "\n";
    return kExitUsage;
  }

 private:
  // Declared before the saved pointers, because members are built in this order and rdbuf must be
  // given finished buffers.
  StandardText out_, err_;
  std::streambuf* saved_out_;
  std::streambuf* saved_err_;
};

void print_usage(std::ostream& out, const ProgramInfo& info) {
  out << "Usage: " << info.name << " [OPTION]...";
  if (!info.usage.empty()) out << " " << info.usage;
  out << "\n";
}

int run_program(const std::vector<std::string>& words, const ProgramInfo& info,
                const ProgramBody& body) {
  std::vector<const char*> argv{""};  // the name is not looked at
  for (const std::string& word : words) argv.push_back(word.c_str());
  std::string error;
  std::optional<CommandLine> line =
      parse_command_line(static_cast<int>(argv.size()), argv.data(), info.flags,
                         info.value_options, error);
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
    std::cout << info.name << " (zt-tools) " << kVersion << "\n"
              << ZT_COPYRIGHT << "\n"
              << "License MIT: <https://opensource.org/license/mit>.\n"
                 "This is free software: you are free to change and "
                 "redistribute it.\n"
                 "There is NO WARRANTY, to the extent permitted by law.\n";
    return kExitDone;
  }
  std::unique_ptr<FileSystem> fs;
  try {
    fs = open_directory(line->directory);
  } catch (const Failure& failure) {
    std::cerr << info.name << ": cannot use directory '" << line->directory
              << "': " << failure.detail() << "\n";
    return kExitUsage;
  }
  try {
    // Before anything is read or written: a data file as a standard stream
    // would be written into, or look held by another program.
    if (std::optional<InheritedRefusal> refusal =
            refuse_inherited_files(*fs, info.name)) {
      if (refusal->stream == InheritedRefusal::Stream::kError)
        std::cerr << refusal->line << "\n";
      else if (refusal->stream == InheritedRefusal::Stream::kOutput)
        std::cout << refusal->line << "\n";
      return kExitUsage;
    }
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

}  // namespace

int program_main(int argc, const char* const* argv, const ProgramInfo& info,
                 const ProgramBody& body) {
  // Comes first, because the streams must know from the start whether standard output was closed.
  const unsigned closed = prepare_process();
  WatchedStandardStreams streams((closed & (1u << STDOUT_FILENO)) != 0);
  ProgramArguments arguments = program_arguments(argc, argv);
  int status =
      streams.finish(info.name, run_program(arguments.words, info, body));
  // Hints about the arguments appear only after a run that did not succeed, below its own
  // messages.
  if (status != kExitDone) {
    for (const std::string& hint : arguments.hints)
      std::cerr << info.name << ": " << hint << "\n";
  }
  return status;
}

}  // namespace zt
