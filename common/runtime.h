// Run-time services shared by the database maintenance programs: the one
// header the programs include.
//
// The programs reach files, console, keyboard and speaker only through these
// services.  Underneath sit two narrow interfaces: FileSystem (one database
// directory) and Console/Keyboard (the terminal).  Each has a real
// implementation and an in-memory twin for tests, so every behaviour and
// every failure can be exercised without a disk or terminal.
//
// The layers, from the bottom:
//   errors.h             Failure, error codes, block numbers
//   file_system.h        the FileSystem interface
//   posix_file_system.h  the real directory
//   memory_file_system.h the directory in memory, with its fault hook
//   win32.h              Windows text, errors and file identities
//   win32_file_system.h  the real directory on Windows
//   dry_run_file_system.h  changes kept in memory over the real directory
//   platform.h           the real directory of the system built for
//   names.h              DOS names and patterns
//   checksum.h           what a file holds, by length and checksum
//   journal.h            the journal of a replacement, and when it is obeyed
//   recovery.h           a replacement cut short, finished or undone
//   replacement.h        data files replaced by completed temporaries
//   directory_lock.h     the one-writer lock as a run takes it
//   inherited.h          descriptors the program was started with
//   record_files.h       record files and field views
//   file_reader.h        a file read once from its start
//   output.h             a stream of output: standard output or a file
//   input.h              a stream of input: standard input or a file
//   numbers.h            number text
//   cp437.h              PC text as Unicode, UTF-8 and JSON
//   console.h            the screen and the speaker
//   keyboard.h           keys
//   process.h            signals held off, process set-up
//   command_line.h       the Runtime a program gets, and program_main
#ifndef ZT_COMMON_RUNTIME_H_
#define ZT_COMMON_RUNTIME_H_

#include "common/checksum.h"
#include "common/command_line.h"
#include "common/console.h"
#include "common/cp437.h"
#include "common/directory_lock.h"
#include "common/dry_run_file_system.h"
#include "common/errors.h"
#include "common/file_reader.h"
#include "common/file_system.h"
#include "common/input.h"
#include "common/inherited.h"
#include "common/journal.h"
#include "common/keyboard.h"
#include "common/memory_file_system.h"
#include "common/names.h"
#include "common/numbers.h"
#include "common/output.h"
#include "common/phase_times.h"
#include "common/platform.h"
#include "common/posix_file_system.h"
#include "common/process.h"
#include "common/record_files.h"
#include "common/recovery.h"
#include "common/replacement.h"
#include "common/win32.h"
#include "common/win32_file_system.h"

#endif  // ZT_COMMON_RUNTIME_H_
