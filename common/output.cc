#include "common/output.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "common/process.h"
#include "common/records.h"

namespace zt {

namespace {

constexpr int kStandardOutput = 1;
// A file's output goes to the disk in stretches of this many bytes as it is
// written, so that the sync at the end waits only for the last of them: on
// its own it wrote the whole file out, and took as long as writing it.
constexpr std::uint64_t kWriteBackBytes = 4 * 1024 * 1024;

// What was written handed to the disk from a thread of its own: handing it
// over (preparing the disk's writes) took a third as long as writing it,
// and the writes need not wait for it.
class WriteBack {
 public:
  explicit WriteBack(int fd) : fd_(fd) {}
  ~WriteBack() { finish(); }
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  // The bytes up to `end` were written; those from the last stretch handed
  // over on go to the disk.
  void written_to(std::uint64_t end) {
    if (end - handed_ < kWriteBackBytes) return;
    if (!started_) start();
    if (!thread_.joinable()) {
      output_system::start_write_back(fd_, handed_, end - handed_);
    } else {
      {
        std::lock_guard<std::mutex> hold(lock_);
        to_ = end;
      }
      changed_.notify_one();
    }
    handed_ = end;
  }

  // Once nothing is under way any more; before the file is synced or closed.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }

 private:
  void start() {
    started_ = true;
    if (!output_system::can_start_write_back()) return;
    // The thread never takes an interrupt: the handler that deletes the
    // temporary is the program's own thread's.
    SignalHold hold;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: handed over by the writer itself.
    }
  }

  void run() {
    std::uint64_t from = 0;
    for (;;) {
      std::uint64_t to = 0;
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return done_ || to_ > from; });
        if (to_ == from) return;  // done, and nothing left
        to = to_;
      }
      output_system::start_write_back(fd_, from, to - from);
      from = to;
    }
  }

  int fd_;
  bool started_ = false;
  std::uint64_t handed_ = 0;  // by the writer, so far
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t to_ = 0;  // what the thread is to hand over up to
  bool done_ = false;
  std::thread thread_;
};

// All of `bytes` to `fd`, or a Failure for `name`.
void write_all(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    long n = output_system::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (fd == kStandardOutput) end_if_reader_gone(errno);
      fail_with_errno(errno, "write", name);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A stream written as it is: a descriptor, a device, a pipe.  A console
// takes the output as text (output_system::write_text) in whole UTF-8
// characters, a character cut off at the end of one write waiting for the
// rest of its bytes, and without a byte-order mark at the start.
class Stream {
 public:
  Stream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  void write(std::string_view bytes) {
    if (!console_) console_ = output_system::is_console(fd_);
    if (!*console_) {
      write_all(fd_, bytes, name_);
      return;
    }
    pending_.append(bytes);
    if (!started_ && pending_.size() < kByteOrderMark.size() &&
        kByteOrderMark.compare(0, pending_.size(), pending_) == 0)
      return;  // perhaps the start of a mark
    if (!started_ &&
        pending_.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0)
      pending_.erase(0, kByteOrderMark.size());
    started_ = true;
    std::size_t whole = whole_utf8_characters(pending_);
    write_text(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
  }

  // What is still waiting: a character never completed goes out as it is.
  void flush() {
    if (pending_.empty()) return;
    write_text(pending_);
    pending_.clear();
  }

 private:
  static constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

  void write_text(std::string_view text) {
    if (text.empty()) return;
    if (output_system::write_text(fd_, text) != 0) {
      int err = errno;
      if (fd_ == kStandardOutput) end_if_reader_gone(err);
      fail_with_errno(err, "write", name_);
    }
  }

  int fd_;
  std::string name_;
  std::optional<bool> console_;  // looked at the first write
  bool started_ = false;         // past a byte-order mark
  std::string pending_;
};

// An inherited descriptor: standard output, or one the command line named
// (/dev/stderr, /dev/fd/3).  It stays open for the program's end, and keeps
// whatever was written to it.  A descriptor the program opened itself is
// open only for reading: a write to it fails.
class DescriptorOutput : public Output {
 public:
  DescriptorOutput(int fd, std::string name)
      : fd_(fd), name_(std::move(name)), stream_(fd, name_) {}

  void write(std::string_view bytes) override {
    check_open();
    stream_.write(bytes);
  }
  void finish() override {
    // Even an empty output: the user asked for it where none can go.
    check_open();
    stream_.flush();
  }
  void abandon() override {}

 private:
  // Closed at the start, it now leads to /dev/null.
  void check_open() const {
    if (fd_ <= 2 && (closed_at_start() & (1u << fd_)) != 0)
      fail_with_errno(EBADF, "write", name_);
  }

  int fd_;
  std::string name_;
  Stream stream_;
};

// A file named on the command line: a new file that takes the place of a
// regular file (or of none) at finish(), or a device or pipe written as it
// is.  Failures name the output as the user gave it, but for a temporary
// that cannot be made.
class FileOutput : public Output {
 public:
  explicit FileOutput(std::string path) : path_(std::move(path)) {}
  ~FileOutput() override { abandon(); }

  void write(std::string_view bytes) override {
    open();
    if (stream_) {
      stream_->write(bytes);
      return;
    }
    write_all(fd_, bytes, path_);
    written_ += bytes.size();
    if (write_back_) write_back_->written_to(written_);
  }

  void finish() override {
    open();
    if (stream_) stream_->flush();
    write_back_.reset();
    int fd = fd_;
    fd_ = -1;
    if (temporary_.empty()) {
      // A file system may report a failed write only at close.
      if (output_system::close(fd) != 0) fail_with_errno(errno, "close", path_);
      return;
    }
    // What takes the old file's place is on the disk before it does, so
    // that not even a power cut leaves less than one whole file.
    if (output_system::sync(fd) != 0) {
      int err = errno;
      output_system::close(fd);
      fail_with_errno(err, "sync", path_);
    }
    if (output_system::close(fd) != 0) fail_with_errno(errno, "close", path_);
    if (output_system::replace(temporary_, target_) != 0)
      fail_with_errno(errno, "rename", path_);
    output_system::remove_if_interrupted(temporary_, false);
    temporary_.clear();
    // The rename on the disk too: an export that said it was done must not
    // be undone by a power cut.  The new file is whole already, so a
    // failure here leaves the output whole, old or new.
    if (output_system::sync_directory_of(target_.path) != 0)
      fail_with_errno(errno, "sync the directory of", path_);
    if (owner_.owner != target_.owner || owner_.group != target_.group) {
      notes_.push_back(owner_change_note(path_, false, owner_.owner,
                                         owner_.group, target_.owner,
                                         target_.group));
    }
  }

  std::vector<std::string> notes() const override { return notes_; }

  void abandon() override {
    write_back_.reset();
    if (fd_ >= 0) output_system::close(fd_);
    fd_ = -1;
    if (temporary_.empty()) return;
    output_system::remove(temporary_);
    output_system::remove_if_interrupted(temporary_, false);
    temporary_.clear();
  }

 private:
  void open() {
    if (opened_) return;
    opened_ = true;
    if (!output_system::find_target(path_, target_))
      fail_with_errno(errno, "open", path_);
    if (target_.kind == output_system::Target::Kind::kOther) {
      fd_ = target_.fd;
      stream_.emplace(fd_, path_);
      return;
    }
    create_temporary();
    write_back_ = std::make_unique<WriteBack>(fd_);
    if (target_.kind == output_system::Target::Kind::kRegular)
      owner_ = output_system::keep_owner_and_mode(fd_, target_);
  }

  // A new name beside the target: the rename over it stays in one file
  // system, and what it leaves on a failure is only ever its own.
  void create_temporary() {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%08x.tmp",
                    static_cast<unsigned>(random()));
      std::string name = target_.path + suffix;
      int err = 0;
      {
        // Made and armed at once: an interrupt deletes it, and only it.
        SignalHold hold;
        fd_ = output_system::create_new(name);
        if (fd_ >= 0) {
          output_system::remove_if_interrupted(name, true);
          temporary_ = name;
          return;
        }
        err = errno;
      }
      if (err == EACCES || err == EPERM) {
        // The new file is made beside the output: the user knows the
        // output, not the new file's name.
        throw Failure(error_code_for_errno(err),
                      "create " + path_ +
                          ": this user may not make a file in its directory " +
                          directory_of(target_.path) + " (" +
                          std::strerror(err) + ")");
      }
      if (err != EEXIST || attempt == 100)
        fail_with_errno(err, "create", path_);
    }
  }

  static std::string directory_of(const std::string& path) {
    std::size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos) return ".";
    return separator == 0 ? path.substr(0, 1) : path.substr(0, separator);
  }

  std::string path_;
  output_system::Target target_;
  bool opened_ = false;
  int fd_ = -1;
  std::optional<Stream> stream_;  // a device or a pipe
  output_system::Owner owner_;    // what the new file got of the target's
  std::vector<std::string> notes_;
  std::string temporary_;  // made by this output: the one file it deletes
  std::uint64_t written_ = 0;
  // For the file made here, which is synced before it takes the target's
  // place.
  std::unique_ptr<WriteBack> write_back_;
};

}  // namespace

std::size_t whole_utf8_characters(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // within a character
    std::size_t length = byte >= 0xF0   ? 4
                         : byte >= 0xE0 ? 3
                         : byte >= 0xC0 ? 2
                                        : 1;
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

std::unique_ptr<Output> open_output(const std::optional<std::string>& path) {
  if (!path) {
    return std::make_unique<DescriptorOutput>(kStandardOutput,
                                              "standard output");
  }
  if (std::optional<int> fd = output_system::named_descriptor(*path)) {
    return std::make_unique<DescriptorOutput>(
        *fd, *fd == kStandardOutput ? "standard output" : *path);
  }
  return std::make_unique<FileOutput>(*path);
}

void MemoryOutput::fail_after(std::size_t bytes, int err) {
  fail_after_ = bytes;
  fail_errno_ = err;
}

void MemoryOutput::write(std::string_view bytes) {
  ++writes_;
  if (fail_after_ && bytes_.size() + bytes.size() > *fail_after_) {
    bytes_.append(
        bytes.substr(0, *fail_after_ - std::min(*fail_after_, bytes_.size())));
    fail_with_errno(fail_errno_, "write", "memory output");
  }
  bytes_.append(bytes);
}

void MemoryOutput::finish() {
  if (fail_after_ && bytes_.size() >= *fail_after_)
    fail_with_errno(fail_errno_, "close", "memory output");
  finished_ = true;
}

}  // namespace zt
