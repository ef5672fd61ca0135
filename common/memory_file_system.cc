#include "common/memory_file_system.h"

#include <cerrno>
#include <string>

namespace zt {

void MemoryFileSystem::put(const std::string& name, std::string data,
                           unsigned mode) {
  entries_[name] = Entry{std::move(data), mode, false};
}

void MemoryFileSystem::make_directory(const std::string& name) {
  entries_[name] = Entry{{}, 0755, true};
}

bool MemoryFileSystem::exists(const std::string& name) const {
  return entries_.count(name) != 0;
}

const std::string& MemoryFileSystem::contents(const std::string& name) const {
  return entries_.at(name).data;
}

unsigned MemoryFileSystem::mode(const std::string& name) const {
  return entries_.at(name).mode;
}

void MemoryFileSystem::fail_call(long call, int err, bool from_then_on) {
  fail_at_ = call;
  fail_errno_ = err;
  fail_from_then_on_ = from_then_on;
  fired_ = false;
}

void MemoryFileSystem::count(std::string_view op, std::string_view name) {
  ++calls_;
  log_.push_back(std::string(op) + " " + std::string(name));
  if (fail_at_ > 0 &&
      (calls_ == fail_at_ || (fail_from_then_on_ && calls_ > fail_at_))) {
    fired_ = true;
    fail_with_errno(fail_errno_, op, name);
  }
}

MemoryFileSystem::Entry& MemoryFileSystem::file_for(Handle h,
                                                    std::string_view op) {
  auto open = open_.find(h);
  if (open == open_.end()) fail_with_errno(EBADF, op, "");
  auto entry = entries_.find(open->second.name);
  if (entry == entries_.end()) fail_with_errno(EBADF, op, open->second.name);
  return entry->second;
}

std::vector<std::string> MemoryFileSystem::list() {
  count("list", ".");
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

std::optional<FileInfo> MemoryFileSystem::stat(const std::string& name) {
  count("stat", name);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  FileInfo info;
  info.size = e.data.size();
  info.mode = e.mode;
  info.regular = !e.directory && !e.symlink;
  info.directory = e.directory;
  info.symlink = e.symlink;
  info.links = e.links;
  if (e.symlink) info.link_target = e.data;
  return info;
}

FileSystem::Handle MemoryFileSystem::open(const std::string& name,
                                          OpenMode mode) {
  count("open", name);
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    if (mode == OpenMode::kCreateNew) fail_with_errno(EEXIST, "open", name);
    if (it->second.directory) fail_with_errno(EISDIR, "open", name);
    if (it->second.symlink) fail_with_errno(ELOOP, "open", name);
  } else {
    if (mode == OpenMode::kReadOnly || mode == OpenMode::kReadOnlyNoFollow)
      fail_with_errno(ENOENT, "open", name);
    entries_[name] =
        Entry{{}, mode == OpenMode::kCreateNew ? 0600u : new_file_mode_, false};
  }
  Handle h = next_handle_++;
  open_[h] = Open{
      name, mode == OpenMode::kReadWriteCreate || mode == OpenMode::kCreateNew};
  return h;
}

std::size_t MemoryFileSystem::read_at(Handle h, std::uint64_t offset,
                                      char* data, std::size_t size) {
  count("read", open_.count(h) ? open_[h].name : "?");
  const std::string& bytes = file_for(h, "read").data;
  if (offset >= bytes.size()) return 0;
  std::size_t n = std::min<std::uint64_t>(size, bytes.size() - offset);
  bytes.copy(data, n, offset);
  return n;
}

void MemoryFileSystem::write_at(Handle h, std::uint64_t offset,
                                const char* data, std::size_t size) {
  count("write", open_.count(h) ? open_[h].name : "?");
  Entry& entry = file_for(h, "write");
  if (!open_[h].writable) fail_with_errno(EBADF, "write", open_[h].name);
  if (entry.data.size() < offset + size) entry.data.resize(offset + size, '\0');
  entry.data.replace(offset, size, data, size);
}

std::uint64_t MemoryFileSystem::size(Handle h) {
  count("size", open_.count(h) ? open_[h].name : "?");
  return file_for(h, "size").data.size();
}

void MemoryFileSystem::set_mode(Handle h, unsigned mode) {
  count("chmod", open_.count(h) ? open_[h].name : "?");
  file_for(h, "chmod").mode = mode;
}

void MemoryFileSystem::sync(Handle h) {
  count("sync", open_.count(h) ? open_[h].name : "?");
  file_for(h, "sync");
}

void MemoryFileSystem::close(Handle h) {
  std::string name = open_.count(h) ? open_[h].name : "?";
  // The handle is gone whatever the outcome, as with close(2).
  open_.erase(h);
  count("close", name);
}

void MemoryFileSystem::remove(const std::string& name) {
  count("delete", name);
  auto it = entries_.find(name);
  if (it == entries_.end()) fail_with_errno(ENOENT, "delete", name);
  if (it->second.directory) fail_with_errno(EISDIR, "delete", name);
  entries_.erase(it);
}

void MemoryFileSystem::rename(const std::string& from, const std::string& to) {
  count("rename", from + " " + to);
  auto source = entries_.find(from);
  if (source == entries_.end()) fail_with_errno(ENOENT, "rename", from);
  auto target = entries_.find(to);
  if (target != entries_.end() && target->second.directory &&
      !source->second.directory)
    fail_with_errno(EISDIR, "rename", to);
  Entry moved = std::move(source->second);
  entries_.erase(source);
  entries_[to] = std::move(moved);
}

void MemoryFileSystem::sync_directory() { count("syncdir", "."); }

void MemoryFileSystem::put_symlink(const std::string& name,
                                   const std::string& target) {
  Entry entry;
  entry.data = target;
  entry.mode = 0777;
  entry.symlink = true;
  entries_[name] = entry;
}

void MemoryFileSystem::set_links(const std::string& name, std::uint64_t links) {
  entries_.at(name).links = links;
}

bool MemoryFileSystem::lock_directory() {
  count("lock", ".");
  if (locked_elsewhere_) return false;
  locked_ = true;
  return true;
}

bool MemoryFileSystem::directory_locked() {
  count("locked", ".");
  return locked_elsewhere_;
}

}  // namespace zt
