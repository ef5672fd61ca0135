// Failures and block numbers: the bottom of the run-time layer.
//
// Every failing operation of the run-time throws Failure, which carries an
// error code numbered as the DOS programs numbered them (ErrorCode) and a
// detail text naming the operation, the file and the system's reason.
// Nothing is retried.  A program keeps the number of the block it is in with
// Blocks; the failure path reads it to say where the failure happened.
//
//   Blocks blocks;                 // block 0, the unnumbered start
//   try {
//     blocks.enter(850);
//     ...                          // any run-time call may throw Failure
//   } catch (const Failure& f) {
//     report(f.code(), blocks.current());
//   }
#ifndef ZT_COMMON_ERRORS_H_
#define ZT_COMMON_ERRORS_H_

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace zt {

enum ErrorCode : int {
  kOverflow = 6,
  kOutOfMemory = 7,
  kSubscriptOutOfRange = 9,
  kBadFileNumber = 52,
  kFileNotFound = 53,
  kFileAlreadyOpen = 55,
  kDeviceIoError = 57,
  kDiskFull = 61,
  kBadRecordNumber = 63,
  kTooManyFiles = 67,
  kPermissionDenied = 70,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
};

// The error code for a system errno value.
int error_code_for_errno(int err);

class Failure : public std::exception {
 public:
  Failure(int code, std::string detail);
  int code() const { return code_; }
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return detail_.c_str(); }

 private:
  int code_;
  std::string detail_;
};

// What a program will not work on, said in one line for the user, without
// the program's name: data it would harm, a file another program holds, a
// change made meanwhile.  Not a failure of the run-time: nothing was
// changed, and nothing is logged.
class Refusal : public std::exception {
 public:
  explicit Refusal(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Refusals gathered across the checks of one step, so that the user hears
// of every one at once rather than one run at a time:
//   collect_refusal(noted, [&] { refuse_if_held(...); });
//   ... the step's other checks ...
//   stop_if_refused(noted);  // before anything is changed
// Runs `check`, noting its refusal in `noted` instead of letting it end
// the run.
template <typename Check>
void collect_refusal(std::vector<std::string>& noted, Check check) {
  try {
    check();
  } catch (const Refusal& refusal) {
    noted.push_back(refusal.message());
  }
}
// What is noted so far stops the run: the last one noted is thrown, the
// others stay in `noted`, in the order they were found.
void stop_if_refused(std::vector<std::string>& noted);

// Throws the Failure for errno value `err` in operation `op` on `name`.
[[noreturn]] void fail_with_errno(int err, std::string_view op,
                                  std::string_view name);

// The block number a program is in.  A block entered as a subroutine gives
// the caller's number back when it returns normally; when it is left by a
// Failure the number stays, so the failure path sees the inner block.
class Blocks {
 public:
  int current() const { return current_; }
  void enter(int block) { current_ = block; }

  class Subroutine {
   public:
    Subroutine(Blocks& blocks, int block);
    ~Subroutine();
    Subroutine(const Subroutine&) = delete;
    Subroutine& operator=(const Subroutine&) = delete;

   private:
    Blocks& blocks_;
    int caller_;
    int exceptions_;
  };

 private:
  int current_ = 0;
};

}  // namespace zt

#endif  // ZT_COMMON_ERRORS_H_
