// Feeds arbitrary bytes through zt-import in memory, as JSON Lines or CSV,
// into an empty directory or over a small database with --replace, and
// checks what must always hold: no crash, every file closed; a refusal
// leaves the directory exactly as it was (an empty one empty: not even the
// lock file is made before the input is found good); and whatever is
// accepted exports back to what was imported: the database written,
// exported with its whole latest list and imported again into an empty
// directory, gives the same four files byte for byte.
//
// Input: byte 0 chooses the format (bit 0: CSV), whether a latest list is
// given (bit 1: then a chunk with a two-byte little-endian length holds it)
// and whether a database is there to replace (bit 2); the rest is the
// input.
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "common/records.h"
#include "common/runtime.h"
#include "export/export_program.h"
#include "export/latest_list.h"
#include "fuzz/fuzz_input.h"
#include "import/import_program.h"

namespace {

using namespace zt;
using fuzz::check;

using Files = std::map<std::string, std::string>;

Files everything(MemoryFileSystem& fs) {
  Files files;
  for (const std::string& name : fs.list())
    files[name] = fs.exists(name) ? fs.contents(name) : "<directory>";
  return files;
}

Files data_files(MemoryFileSystem& fs) {
  Files files;
  for (std::string_view name : kDatabaseFiles) {
    const std::string n(name);
    files[n] = fs.exists(n) ? fs.contents(n) : "<missing>";
  }
  return files;
}

int import(MemoryFileSystem& fs, const ImportOptions& options,
           const std::string& input, const std::string* latest) {
  MemoryInput in(input);
  MemoryInput list(latest ? *latest : std::string());
  SilentConsole console;
  ScriptedKeyboard keyboard({});
  std::ostringstream errors;
  Runtime rt(fs, console, keyboard, errors);
  return run_import(rt, options, in, latest ? &list : nullptr);
}

void put_database(MemoryFileSystem& fs) {
  std::string review(2 * kReviewLength, 'r');
  fs.put("REVIEW.ZTF", review);
  fs.put("INDEX.ZTF", std::string(2 * kIndexLength, 'i'));
  fs.put("TITLE.ZTF", "BBBBBBBBAAAAAAAA");
  fs.put("LATEST.ZTF", std::string(64, 'l') + "    2");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzz::Reader in{data, size};
  const int choice = in.byte();
  ImportOptions options;
  options.format = (choice & 1) ? ImportFormat::kCsv : ImportFormat::kJsonLines;
  options.quiet = true;
  std::string latest;
  const bool with_latest = (choice & 2) != 0;
  if (with_latest) latest = in.chunk();
  const std::string input = in.rest();

  MemoryFileSystem fs;
  if (choice & 4) {
    put_database(fs);
    options.replace = true;
    options.ignore_changes = true;
  }
  const Files before = everything(fs);
  const int status = import(fs, options, input, with_latest ? &latest : nullptr);
  check(fs.open_handles() == 0, "a file left open");
  if (status != kExitDone) {
    check(everything(fs) == before, "a refused import changed the directory");
    return 0;
  }
  const Files imported = data_files(fs);

  // Exported whole and imported again: the same files.
  MemoryOutput out;
  {
    SilentConsole console;
    ScriptedKeyboard keyboard({});
    std::ostringstream errors;
    Runtime rt(fs, console, keyboard, errors);
    check(run_export(rt, ExportFormat::kJsonLines, out) == kExitDone,
          "an imported database that zt-export refuses");
  }
  MemoryOutput list;
  write_latest_list(read_latest_list(fs), list);
  MemoryFileSystem again;
  ImportOptions plain;
  plain.quiet = true;
  check(import(again, plain, out.bytes(), &list.bytes()) == kExitDone,
        "the export of an imported database refused");
  check(data_files(again) == imported,
        "an imported database does not export back to itself");
  return 0;
}
