#include "common/dry_run_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>

namespace zt {

// A file as the run sees it: the bytes of an entry underneath, if it started
// from one, with what the run wrote laid over them.
struct DryRunFileSystem::File {
  // The entry underneath whose bytes this file starts from; empty for a file
  // the run created.  It stays the same when the run renames the file: the
  // entry underneath never moves.
  std::string base_name;
  std::uint64_t base_size = 0;  // its length when taken up
  // What the run wrote, by offset, in runs that neither overlap nor touch.
  // Bytes neither written nor underneath read as NUL, as in a file extended
  // past its end.
  std::map<std::uint64_t, std::string> written;
  std::uint64_t size = 0;
  FileId id;                  // underneath, or made up for a new file
  std::int64_t modified = 0;  // underneath when taken up
  unsigned mode = 0644;
  // What stops the entry underneath from being renamed or deleted, which
  // goes with its name: a file the run made has none of it.
  unsigned owner = 0;
  unsigned group = 0;
  bool immutable = false;
  bool append_only = false;
  bool mount_root = false;
  bool regular = true;
  bool directory = false;
  bool changed = false;  // written to, or created by the run
};

DryRunFileSystem::DryRunFileSystem(FileSystem& base) : base_(base) {}

FileInfo DryRunFileSystem::info_of(const File& file) {
  FileInfo info;
  info.size = file.size;
  info.mode = file.mode;
  info.regular = file.regular;
  info.directory = file.directory;
  info.id = file.id;
  info.owner = file.owner;
  info.group = file.group;
  info.immutable = file.immutable;
  info.append_only = file.append_only;
  info.mount_root = file.mount_root;
  // A file the run wrote is another version of it.
  info.modified = file.modified + (file.changed ? 1 : 0);
  return info;
}

template <typename Call>
auto DryRunFileSystem::underneath(Call&& call) {
  try {
    return call(base_);
  } catch (const Failure& failure) {
    if (!failure_underneath_) failure_underneath_ = failure;
    throw;
  }
}

DryRunFileSystem::~DryRunFileSystem() {
  for (auto& [handle, open] : open_) {
    (void)handle;
    try {
      if (open.base_handle) base_.close(*open.base_handle);
    } catch (const Failure&) {
      // Only read from; nothing to lose.
    }
  }
}

std::shared_ptr<DryRunFileSystem::File> DryRunFileSystem::lookup(
    const std::string& name) {
  auto shadow = shadows_.find(name);
  if (shadow != shadows_.end()) return shadow->second;
  std::optional<FileInfo> info =
      underneath([&](FileSystem& fs) { return fs.stat(name); });
  if (!info) return nullptr;
  auto file = std::make_shared<File>();
  file->base_name = name;
  file->base_size = info->size;
  file->size = info->size;
  file->id = info->id;
  file->modified = info->modified;
  file->mode = info->mode;
  file->regular = info->regular;
  file->directory = info->directory;
  file->owner = info->owner;
  file->group = info->group;
  file->immutable = info->immutable;
  file->append_only = info->append_only;
  file->mount_root = info->mount_root;
  shadows_[name] = file;
  return file;
}

DryRunFileSystem::Open& DryRunFileSystem::open_file(Handle h,
                                                    std::string_view op) {
  auto open = open_.find(h);
  if (open == open_.end()) fail_with_errno(EBADF, op, "");
  return open->second;
}

std::vector<FileChange> DryRunFileSystem::changes() {
  std::vector<FileChange> changes;
  for (const auto& [name, file] : shadows_) {
    // A structured binding cannot be captured by clang before 16.
    const std::string& entry = name;
    bool below =
        underneath([&](FileSystem& fs) { return fs.stat(entry); }).has_value();
    if (!file) {
      if (below) changes.push_back({name, true, true, 0});
    } else if (file->changed || file->base_name != name) {
      changes.push_back({name, false, below, file->size});
    }
  }
  return changes;
}

FileSystem::Caller DryRunFileSystem::caller() { return base_.caller(); }

FileInfo DryRunFileSystem::directory_info() {
  return underneath([&](FileSystem& fs) { return fs.directory_info(); });
}

std::string DryRunFileSystem::user_name(unsigned id) {
  return base_.user_name(id);
}

std::vector<std::string> DryRunFileSystem::list() {
  std::vector<std::string> names;
  std::set<std::string> listed;
  for (std::string& name :
       underneath([&](FileSystem& fs) { return fs.list(); })) {
    auto shadow = shadows_.find(name);
    if (shadow != shadows_.end() && !shadow->second) continue;
    listed.insert(name);
    names.push_back(std::move(name));
  }
  for (const auto& [name, file] : shadows_) {
    if (file && !listed.count(name)) names.push_back(name);
  }
  return names;
}

void DryRunFileSystem::refresh_listing() {
  underneath([&](FileSystem& fs) { fs.refresh_listing(); });
}

std::optional<FileInfo> DryRunFileSystem::stat(const std::string& name) {
  auto shadow = shadows_.find(name);
  if (shadow == shadows_.end())
    return underneath([&](FileSystem& fs) { return fs.stat(name); });
  const std::shared_ptr<File>& file = shadow->second;
  if (!file) return std::nullopt;
  return info_of(*file);
}

FileSystem::Handle DryRunFileSystem::open(const std::string& name,
                                          OpenMode mode) {
  const bool read_only = mode == OpenMode::kReadOnly ||
                         mode == OpenMode::kReadOnlyNoFollow ||
                         mode == OpenMode::kData || mode == OpenMode::kDataView;
  const bool exclusive =
      mode == OpenMode::kCreateNew || mode == OpenMode::kCreateTemporary;
  std::shared_ptr<File> file = lookup(name);
  if (file && exclusive) fail_with_errno(EEXIST, "open", name);
  if (!file) {
    // A data file is created empty when missing, as with kReadWriteCreate.
    if (read_only && mode != OpenMode::kData)
      fail_with_errno(ENOENT, "open", name);
    file = std::make_shared<File>();
    file->mode = exclusive ? 0600 : 0644;
    file->changed = true;
    file->id = {0, next_made_++};
    shadows_[name] = file;
  }
  Open open{file, name, !read_only && mode != OpenMode::kData, std::nullopt};
  if (!file->base_name.empty()) {
    // Opened underneath too, read-only, so that what cannot be opened there
    // (a directory, a device, a link where none may be) fails as it would,
    // and a data file another program holds is found held as the real run
    // finds it (on Windows a plain open of it would fail instead).
    OpenMode below = mode == OpenMode::kData ? OpenMode::kDataView
                     : mode == OpenMode::kReadOnly
                         ? OpenMode::kReadOnly
                         : OpenMode::kReadOnlyNoFollow;
    open.base_handle = underneath(
        [&](FileSystem& fs) { return fs.open(file->base_name, below); });
  }
  Handle h = next_handle_++;
  open_.emplace(h, std::move(open));
  return h;
}

std::size_t DryRunFileSystem::read_at(Handle h, std::uint64_t offset,
                                      char* data, std::size_t size) {
  Open& open = open_file(h, "read");
  const File& file = *open.file;
  if (offset >= file.size) return 0;
  std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>(size, file.size - offset));
  std::size_t got = 0;
  if (open.base_handle && offset < file.base_size) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(n, file.base_size - offset));
    got = underneath([&](FileSystem& fs) {
      return fs.read_at(*open.base_handle, offset, data, want);
    });
  }
  std::memset(data + got, 0, n - got);
  // What the run wrote over it.
  const std::uint64_t end = offset + n;
  auto it = file.written.upper_bound(offset);
  if (it != file.written.begin()) --it;
  for (; it != file.written.end() && it->first < end; ++it) {
    std::uint64_t from = std::max(offset, it->first);
    std::uint64_t to = std::min(end, it->first + it->second.size());
    if (from >= to) continue;
    std::memcpy(data + (from - offset), it->second.data() + (from - it->first),
                static_cast<std::size_t>(to - from));
  }
  return n;
}

void DryRunFileSystem::write_at(Handle h, std::uint64_t offset,
                                const char* data, std::size_t size) {
  Open& open = open_file(h, "write");
  if (!open.writable) fail_with_errno(EBADF, "write", open.name);
  File& file = *open.file;
  file.changed = true;
  if (size == 0) return;
  const std::uint64_t start = offset, end = offset + size;
  // The runs this write overlaps or touches become one, with this write's
  // bytes over theirs.  A file written from start to end stays one run that
  // grows at its end.
  auto first = file.written.upper_bound(start);
  if (first != file.written.begin()) {
    auto before = std::prev(first);
    if (before->first + before->second.size() >= start) first = before;
  }
  auto last = first;
  std::uint64_t run_start = start, run_end = end;
  for (; last != file.written.end() && last->first <= end; ++last) {
    run_start = std::min(run_start, last->first);
    run_end =
        std::max<std::uint64_t>(run_end, last->first + last->second.size());
  }
  std::string bytes;
  auto reused = file.written.end();
  if (first != last && first->first == run_start) {
    bytes = std::move(first->second);
    reused = first;
  }
  bytes.resize(static_cast<std::size_t>(run_end - run_start), '\0');
  for (auto it = first; it != last; ++it) {
    if (it == reused) continue;
    std::memcpy(bytes.data() + (it->first - run_start), it->second.data(),
                it->second.size());
  }
  std::memcpy(bytes.data() + (start - run_start), data, size);
  file.written.erase(first, last);
  file.written.emplace(run_start, std::move(bytes));
  file.size = std::max(file.size, end);
}

std::uint64_t DryRunFileSystem::size(Handle h) {
  return open_file(h, "stat").file->size;
}

FileInfo DryRunFileSystem::info(Handle h) {
  return info_of(*open_file(h, "stat").file);
}

void DryRunFileSystem::set_mode(Handle h, unsigned mode) {
  open_file(h, "chmod").file->mode = mode;
}

FileInfo DryRunFileSystem::set_owner(Handle h, unsigned owner, unsigned group) {
  // Believed done, as every change of a dry run is.
  FileInfo info = info_of(*open_file(h, "chown").file);
  info.owner = owner;
  info.group = group;
  return info;
}

bool DryRunFileSystem::same_file(const std::string& name, Handle h) {
  std::shared_ptr<File> file = open_file(h, "stat").file;
  return lookup(name) == file;
}

OtherOpens DryRunFileSystem::open_elsewhere(Handle h) {
  Open& open = open_file(h, "holders");
  if (!open.base_handle || open.file->changed) return {};
  return underneath(
      [&](FileSystem& fs) { return fs.open_elsewhere(*open.base_handle); });
}

bool DryRunFileSystem::unwritten_since_open(Handle h) {
  Open& open = open_file(h, "holders");
  if (!open.base_handle || open.file->changed) return false;
  return underneath([&](FileSystem& fs) {
    return fs.unwritten_since_open(*open.base_handle);
  });
}

void DryRunFileSystem::sync(Handle h) { open_file(h, "sync"); }

void DryRunFileSystem::close(Handle h) {
  auto open = open_.find(h);
  if (open == open_.end()) fail_with_errno(EBADF, "close", "");
  std::optional<Handle> base_handle = open->second.base_handle;
  open_.erase(open);
  if (base_handle)
    underneath([&](FileSystem& fs) { return fs.close(*base_handle); });
}

void DryRunFileSystem::remove(const std::string& name) {
  std::shared_ptr<File> file = lookup(name);
  if (!file) fail_with_errno(ENOENT, "delete", name);
  if (file->directory) fail_with_errno(EISDIR, "delete", name);
  shadows_[name] = nullptr;
}

void DryRunFileSystem::rename(const std::string& from, const std::string& to) {
  std::shared_ptr<File> file = lookup(from);
  if (!file) fail_with_errno(ENOENT, "rename", from + " to " + to);
  if (from == to) return;
  std::shared_ptr<File> target = lookup(to);
  if (target && target->directory && !file->directory) {
    fail_with_errno(EISDIR, "rename", from + " to " + to);
  }
  shadows_[to] = file;
  shadows_[from] = nullptr;
}

void DryRunFileSystem::replace(const std::string& from, const std::string& to,
                               const std::string&) {
  rename(from, to);
}

void DryRunFileSystem::sync_directory() {}

DirectoryAccess DryRunFileSystem::directory_access() {
  return underneath([&](FileSystem& fs) { return fs.directory_access(); });
}

void DryRunFileSystem::remove_if_interrupted(const std::string&, bool) {
  // Nothing is ever created underneath.
}

std::string DryRunFileSystem::write_protection_hint(const std::string& name) {
  return base_.write_protection_hint(name);
}

LockAttempt DryRunFileSystem::lock_directory(const LockFileMode&) {
  // A lock the system cannot test is taken as the real run would find it
  // most often: free.
  switch (directory_locked()) {
    case LockState::kHeld:
      return LockAttempt::kBusy;
    case LockState::kUnknown:
      return lock_trouble().empty() ? LockAttempt::kTaken
                                    : LockAttempt::kUnavailable;
    default:
      return LockAttempt::kTaken;
  }
}

void DryRunFileSystem::unlock_directory() {}

LockState DryRunFileSystem::directory_locked() {
  return underneath([&](FileSystem& fs) { return fs.directory_locked(); });
}

unsigned DryRunFileSystem::new_file_mode() { return base_.new_file_mode(); }
std::string DryRunFileSystem::lock_trouble() { return base_.lock_trouble(); }

std::vector<InheritedDescriptor> DryRunFileSystem::inherited_descriptors() {
  return underneath([&](FileSystem& fs) { return fs.inherited_descriptors(); });
}

}  // namespace zt
