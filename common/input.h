// A program's stream of input: standard input, or a file named on its
// command line (zt-import reads the reviews through one).
//
//   std::unique_ptr<Input> in = open_input(path);   // or standard input
//   std::size_t got = in->read(buffer, size);       // 0 at the end
//
// The input is read once from its start, in large pieces; it is never
// written, created or deleted.  identity() tells which file it is, so that
// a program can refuse an input that is one of the files it is about to
// replace.
//
// Error handling: a failure to open or read throws Failure naming the
// input and the system's reason ("read reviews.jsonl: Is a directory").
// The in-memory MemoryInput stands in for tests, with a fault hook.
#ifndef ZT_COMMON_INPUT_H_
#define ZT_COMMON_INPUT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.h"
#include "common/file_system.h"

namespace zt {

class Input {
 public:
  virtual ~Input() = default;
  // Up to `size` bytes; fewer only at the end of the input, 0 there.
  virtual std::size_t read(char* data, std::size_t size) = 0;
  // The file the input is (device and inode; on Windows volume and file
  // index, as FileSystem::stat gives them), when the system can tell.
  virtual std::optional<FileId> identity() = 0;
  // How messages name it: the path, or "standard input".
  virtual const std::string& name() const = 0;
};

// Standard input for nothing, else the file at `path` (relative to the
// working directory), opened for reading only, a link followed.
std::unique_ptr<Input> open_input(const std::optional<std::string>& path);

// The system's calls under the input, in the POSIX manner on either system
// (input_posix.cc, input_win32.cc): a descriptor, and -1 with errno set on
// failure.
namespace input_system {
int standard_input();
int open_for_reading(const std::string& path);
long read(int fd, char* data, std::size_t size);
// False when the system cannot tell.
bool identity(int fd, FileId& id);
void close(int fd);
}  // namespace input_system

// Input kept in memory, for tests.
class MemoryInput : public Input {
 public:
  explicit MemoryInput(std::string bytes, std::string name = "input")
      : bytes_(std::move(bytes)), name_(std::move(name)) {}
  // The read that would take the input past `bytes` bytes fails with `err`.
  void fail_after(std::size_t bytes, int err) {
    fail_after_ = bytes;
    fail_errno_ = err;
  }
  // What identity() answers.
  void set_identity(std::optional<FileId> id) { id_ = id; }

  std::size_t read(char* data, std::size_t size) override;
  std::optional<FileId> identity() override { return id_; }
  const std::string& name() const override { return name_; }

 private:
  std::string bytes_;
  std::string name_;
  std::size_t at_ = 0;
  std::optional<std::size_t> fail_after_;
  int fail_errno_ = 0;
  std::optional<FileId> id_;
};

}  // namespace zt

#endif  // ZT_COMMON_INPUT_H_
