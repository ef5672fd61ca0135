#include "common/memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace zt {

MemoryFileSystem MemoryFileSystem::restored(const Entries& entries) {
  MemoryFileSystem fs;
  for (const auto& [name, entry] : entries) {
    long inode = fs.new_inode(entry);
    fs.names_[name] = inode;
  }
  fs.synced_names_ = fs.names_;
  return fs;
}

long MemoryFileSystem::new_inode(Entry entry) {
  long id = next_inode_++;
  inodes_[id] = Inode{entry, entry};
  return id;
}

void MemoryFileSystem::put(const std::string& name, std::string data,
                           unsigned mode) {
  long inode = new_inode(Entry{std::move(data), mode, false, user_,
                               groups_.empty() ? 0 : groups_.front()});
  names_[name] = inode;
  synced_names_[name] = inode;
}

void MemoryFileSystem::make_directory(const std::string& name) {
  put(name, {}, 0755);
  Inode& inode = inodes_.at(names_.at(name));
  inode.now.directory = inode.synced.directory = true;
}

void MemoryFileSystem::put_symlink(const std::string& name,
                                   const std::string& target) {
  put(name, target, 0777);
  Inode& inode = inodes_.at(names_.at(name));
  inode.now.symlink = inode.synced.symlink = true;
}

void MemoryFileSystem::set_links(const std::string& name, std::uint64_t links) {
  Inode& inode = inodes_.at(names_.at(name));
  inode.now.links = inode.synced.links = links;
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

void MemoryFileSystem::set_owner_of(const std::string& name, unsigned owner,
                                    unsigned group) {
  Inode& inode = inodes_.at(names_.at(name));
  inode.now.owner = inode.synced.owner = owner;
  inode.now.group = inode.synced.group = group;
}

void MemoryFileSystem::set_user(unsigned user, std::vector<unsigned> groups,
                                bool superuser) {
  user_ = user;
  groups_ = std::move(groups);
  superuser_ = superuser;
}

bool MemoryFileSystem::exists(const std::string& name) const {
  return names_.count(name) != 0;
}

const MemoryFileSystem::Entry& MemoryFileSystem::entry(
    const std::string& name) const {
  return inodes_.at(names_.at(name)).now;
}

const std::string& MemoryFileSystem::contents(const std::string& name) const {
  return entry(name).data;
}

unsigned MemoryFileSystem::mode(const std::string& name) const {
  return entry(name).mode;
}

MemoryFileSystem::Entries MemoryFileSystem::snapshot() const {
  Entries entries;
  for (const auto& [name, inode] : names_) entries[name] = inodes_.at(inode).now;
  return entries;
}

void MemoryFileSystem::fail_call(long call, int err, bool from_then_on) {
  fail_at_ = call;
  fail_errno_ = err;
  fail_from_then_on_ = from_then_on;
  fired_ = false;
}

std::vector<MemoryFileSystem::CrashState> MemoryFileSystem::crash_states_now()
    const {
  std::vector<CrashState> states;
  auto add = [&](std::string what, Entries entries) {
    for (const CrashState& s : states) {
      if (s.entries == entries) return;
    }
    states.push_back({std::move(what), std::move(entries)});
  };
  add("process killed", snapshot());
  for (std::size_t kept = 0; kept <= changes_.size(); ++kept) {
    std::map<std::string, long> names = synced_names_;
    for (std::size_t i = 0; i < kept; ++i) {
      const Change& c = changes_[i];
      switch (c.kind) {
        case Change::Kind::kCreate:
          names[c.name] = c.inode;
          break;
        case Change::Kind::kRename:
          names.erase(c.name);
          names[c.to] = c.inode;
          break;
        case Change::Kind::kRemove:
          names.erase(c.name);
          break;
      }
    }
    Entries entries;
    for (const auto& [name, inode] : names)
      entries[name] = inodes_.at(inode).synced;
    add("power cut, " + std::to_string(kept) + " of " +
            std::to_string(changes_.size()) + " directory changes written",
        std::move(entries));
  }
  return states;
}

void MemoryFileSystem::crash_at(long call) {
  crash_at_ = call;
  crash_states_.clear();
}

void MemoryFileSystem::count(std::string_view op, std::string_view name) {
  ++calls_;
  log_.push_back(std::string(op) + " " + std::string(name));
  if (crash_at_ > 0 && calls_ == crash_at_) {
    crash_states_ = crash_states_now();
    fail_call(calls_, EIO, true);
  }
  if (fail_at_ > 0 &&
      (calls_ == fail_at_ || (fail_from_then_on_ && calls_ > fail_at_))) {
    fired_ = true;
    fail_with_errno(fail_errno_, op, name);
  }
}

const std::string& MemoryFileSystem::name_of(Handle h) const {
  static const std::string unknown = "?";
  auto open = open_.find(h);
  return open == open_.end() ? unknown : open->second.name;
}

MemoryFileSystem::Open& MemoryFileSystem::open_for(Handle h,
                                                   std::string_view op) {
  auto open = open_.find(h);
  if (open == open_.end()) fail_with_errno(EBADF, op, "");
  return open->second;
}

MemoryFileSystem::Inode& MemoryFileSystem::inode_for(Handle h,
                                                     std::string_view op) {
  return inodes_.at(open_for(h, op).inode);
}

FileInfo MemoryFileSystem::info(const Entry& e) const {
  FileInfo info;
  info.size = e.data.size();
  info.mode = e.mode;
  info.regular = !e.directory && !e.symlink;
  info.directory = e.directory;
  info.symlink = e.symlink;
  info.links = e.links;
  if (e.symlink) info.link_target = e.data;
  info.owner = e.owner;
  info.group = e.group;
  return info;
}

std::vector<std::string> MemoryFileSystem::list() {
  count("list", ".");
  std::vector<std::string> names;
  for (const auto& [name, inode] : names_) names.push_back(name);
  return names;
}

std::optional<FileInfo> MemoryFileSystem::stat(const std::string& name) {
  count("stat", name);
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return info(inodes_.at(it->second).now);
}

FileSystem::Handle MemoryFileSystem::open(const std::string& name,
                                          OpenMode mode) {
  count("open", name);
  auto it = names_.find(name);
  long inode = 0;
  if (it != names_.end()) {
    if (mode == OpenMode::kCreateNew) fail_with_errno(EEXIST, "open", name);
    if (inodes_.at(it->second).now.directory)
      fail_with_errno(EISDIR, "open", name);
    if (inodes_.at(it->second).now.symlink) fail_with_errno(ELOOP, "open", name);
    inode = it->second;
  } else {
    if (mode == OpenMode::kReadOnly || mode == OpenMode::kReadOnlyNoFollow)
      fail_with_errno(ENOENT, "open", name);
    Entry created{{},
                  mode == OpenMode::kCreateNew ? 0600u : new_file_mode_,
                  false,
                  user_,
                  groups_.empty() ? 0 : groups_.front()};
    inode = next_inode_++;
    // Nothing of a new file survives a power cut before its first sync.
    inodes_[inode] = Inode{created, created};
    names_[name] = inode;
    changes_.push_back({Change::Kind::kCreate, name, {}, inode});
  }
  Handle h = next_handle_++;
  open_[h] = Open{name, inode,
                  mode == OpenMode::kReadWriteCreate ||
                      mode == OpenMode::kCreateNew};
  return h;
}

std::size_t MemoryFileSystem::read_at(Handle h, std::uint64_t offset,
                                      char* data, std::size_t size) {
  count("read", name_of(h));
  const std::string& bytes = inode_for(h, "read").now.data;
  if (offset >= bytes.size()) return 0;
  std::size_t n = std::min<std::uint64_t>(size, bytes.size() - offset);
  bytes.copy(data, n, offset);
  return n;
}

void MemoryFileSystem::write_at(Handle h, std::uint64_t offset,
                                const char* data, std::size_t size) {
  count("write", name_of(h));
  Open& open = open_for(h, "write");
  if (!open.writable) fail_with_errno(EBADF, "write", open.name);
  std::string& bytes = inodes_.at(open.inode).now.data;
  if (bytes.size() < offset + size) bytes.resize(offset + size, '\0');
  bytes.replace(offset, size, data, size);
}

std::uint64_t MemoryFileSystem::size(Handle h) {
  count("size", name_of(h));
  return inode_for(h, "size").now.data.size();
}

void MemoryFileSystem::set_mode(Handle h, unsigned mode) {
  count("chmod", name_of(h));
  inode_for(h, "chmod").now.mode = mode;
}

FileInfo MemoryFileSystem::set_owner(Handle h, unsigned owner,
                                     unsigned group) {
  count("chown", name_of(h));
  Entry& e = inode_for(h, "chown").now;
  const bool member =
      std::find(groups_.begin(), groups_.end(), group) != groups_.end();
  const bool may_group =
      superuser_ || group == e.group || (e.owner == user_ && member);
  const bool may_owner = superuser_ || owner == e.owner;
  if (may_group) {
    e.group = group;
    if (may_owner) e.owner = owner;
  }
  return info(e);
}

bool MemoryFileSystem::same_file(const std::string& name, Handle h) {
  count("samefile", name);
  Open& open = open_for(h, "samefile");
  auto it = names_.find(name);
  return it != names_.end() && it->second == open.inode;
}

void MemoryFileSystem::sync(Handle h) {
  count("sync", name_of(h));
  Inode& inode = inode_for(h, "sync");
  inode.synced = inode.now;
}

void MemoryFileSystem::close(Handle h) {
  std::string name = name_of(h);
  // The handle is gone whatever the outcome, as with close(2).
  open_.erase(h);
  count("close", name);
}

void MemoryFileSystem::remove(const std::string& name) {
  count("delete", name);
  auto it = names_.find(name);
  if (it == names_.end()) fail_with_errno(ENOENT, "delete", name);
  if (inodes_.at(it->second).now.directory)
    fail_with_errno(EISDIR, "delete", name);
  changes_.push_back({Change::Kind::kRemove, name, {}, it->second});
  names_.erase(it);
}

void MemoryFileSystem::rename(const std::string& from, const std::string& to) {
  count("rename", from + " " + to);
  auto source = names_.find(from);
  if (source == names_.end()) fail_with_errno(ENOENT, "rename", from);
  auto target = names_.find(to);
  if (target != names_.end() && inodes_.at(target->second).now.directory &&
      !inodes_.at(source->second).now.directory)
    fail_with_errno(EISDIR, "rename", to);
  if (from == to) return;
  long inode = source->second;
  names_.erase(source);
  names_[to] = inode;
  changes_.push_back({Change::Kind::kRename, from, to, inode});
}

void MemoryFileSystem::sync_directory() {
  count("syncdir", ".");
  synced_names_ = names_;
  changes_.clear();
}

void MemoryFileSystem::remove_if_interrupted(const std::string& name,
                                             bool armed) {
  if (armed)
    armed_.insert(name);
  else
    armed_.erase(name);
}

}  // namespace zt
