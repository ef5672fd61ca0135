#include "common/memory_file_system.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <string>

namespace zt {

// Each name gets an inode of its own, and everything restored counts as already synced, so a power
// cut straight afterwards loses nothing.
MemoryFileSystem MemoryFileSystem::restored(const Entries& entries) {
  MemoryFileSystem fs;
  for (const auto& [name, entry] : entries) {
    long inode = fs.new_inode(entry);
    fs.image_.names[name] = inode;
  }
  fs.image_.synced_names = fs.image_.names;
  return fs;
}

// Keeps the inode numbers of the crashed image instead of handing out new ones. The counter must
// therefore move past the highest number in use: with inodes 3 and 7 it becomes at least 8.
// Otherwise a new file could overwrite the inode of a surviving one.
MemoryFileSystem MemoryFileSystem::restored(const CrashState& state) {
  MemoryFileSystem fs;
  fs.image_ = state.image;
  for (const auto& [inode, unused] : fs.image_.inodes)
    fs.next_inode_ = std::max(fs.next_inode_, inode + 1);
  return fs;
}

// The entry is stored as both the current and the synced state, so the contents are durable from
// the start. The caller still has to give the inode a name.
long MemoryFileSystem::new_inode(Entry entry) {
  long id = next_inode_++;
  image_.inodes[id] = Image::Inode{entry, entry};
  return id;
}

// Sets up a file without going through count(), so it neither shifts the call numbers nor can be
// made to fail. An existing name is pointed at a fresh inode; handles open on the old inode keep
// seeing the old data. The name goes into both maps, so no directory change is recorded.
void MemoryFileSystem::put(const std::string& name, std::string data,
                           unsigned mode) {
  long inode = new_inode(Entry{std::move(data), mode, false, user_,
                               groups_.empty() ? 0 : groups_.front()});
  image_.names[name] = inode;
  image_.synced_names[name] = inode;
}

void MemoryFileSystem::make_directory(const std::string& name) {
  put(name, {}, 0755);
  Image::Inode& inode = image_.inodes.at(image_.names.at(name));
  inode.now.directory = inode.synced.directory = true;
}

// The target text is stored as the entry's data, which is where info() takes link_target from.
void MemoryFileSystem::put_symlink(const std::string& name,
                                   const std::string& target) {
  put(name, target, 0777);
  Image::Inode& inode = image_.inodes.at(image_.names.at(name));
  inode.now.symlink = inode.synced.symlink = true;
}

void MemoryFileSystem::set_links(const std::string& name, std::uint64_t links) {
  Image::Inode& inode = image_.inodes.at(image_.names.at(name));
  inode.now.links = inode.synced.links = links;
}

void MemoryFileSystem::write_elsewhere(const std::string& name,
                                       std::uint64_t offset,
                                       std::string_view bytes, bool keep_time) {
  Image::Inode& inode = image_.inodes.at(image_.names.at(name));
  std::string& data = inode.now.data;
  if (data.size() < offset + bytes.size())
    data.resize(offset + bytes.size(), '\0');
  data.replace(offset, bytes.size(), bytes);
  if (!keep_time) ++inode.now.modified;
  inode.synced = inode.now;
  break_leases(image_.names.at(name));
}

void MemoryFileSystem::save_anew_elsewhere(const std::string& name,
                                           std::string data) {
  Entry saved = image_.inodes.at(image_.names.at(name)).now;
  saved.data = std::move(data);
  long inode = new_inode(saved);
  image_.names[name] = inode;
  image_.synced_names[name] = inode;
}

void MemoryFileSystem::hold_elsewhere(const std::string& name,
                                      const std::string& holder) {
  held_elsewhere_[image_.names.at(name)] = holder;
  break_leases(image_.names.at(name));
}

void MemoryFileSystem::break_leases(long inode) {
  for (auto& [h, open] : open_) {
    if (open.inode == inode) open.lease = false;
  }
}

bool MemoryFileSystem::unwritten_since_open(Handle h) {
  return leases_ && open_for(h, "holders").lease;
}

LockAttempt MemoryFileSystem::lock_directory(const LockFileMode& mode) {
  count("lock", ".");
  if (locked_) return LockAttempt::kTaken;
  if (lock_unavailable_ || directory_access_.read_only_medium ||
      !lock_trouble_.empty())
    return LockAttempt::kUnavailable;
  if (locked_elsewhere_) return LockAttempt::kBusy;
  locked_ = true;
  const LockFileAccess access = mode();
  lock_mode_ = access.mode;
  lock_group_ = access.group;
  return LockAttempt::kTaken;
}

void MemoryFileSystem::unlock_directory() {
  // Closing a descriptor: nothing that fails or that a crash could cut.
  locked_ = false;
}

LockState MemoryFileSystem::directory_locked() {
  count("locked", ".");
  if (lock_unknown_ || !lock_trouble_.empty()) return LockState::kUnknown;
  return locked_elsewhere_ ? LockState::kHeld : LockState::kFree;
}

void MemoryFileSystem::inherit(int number, const std::string& name) {
  inherited_.push_back(
      {number, {1, static_cast<std::uint64_t>(image_.names.at(name))}});
}

std::vector<InheritedDescriptor> MemoryFileSystem::inherited_descriptors() {
  count("inherited", ".");
  return inherited_;
}

void MemoryFileSystem::set_owner_of(const std::string& name, unsigned owner,
                                    unsigned group) {
  Image::Inode& inode = image_.inodes.at(image_.names.at(name));
  inode.now.owner = inode.synced.owner = owner;
  inode.now.group = inode.synced.group = group;
}

void MemoryFileSystem::set_attributes(const std::string& name, bool immutable,
                                      bool append_only) {
  Image::Inode& inode = image_.inodes.at(image_.names.at(name));
  inode.now.immutable = inode.synced.immutable = immutable;
  inode.now.append_only = inode.synced.append_only = append_only;
}

void MemoryFileSystem::set_mount_root(const std::string& name,
                                      bool mount_root) {
  Image::Inode& inode = image_.inodes.at(image_.names.at(name));
  inode.now.mount_root = inode.synced.mount_root = mount_root;
}

void MemoryFileSystem::enforce(std::string_view op, const std::string& name,
                               bool creates) {
  const DirectoryAccess& d = directory_access_;
  if (d.read_only_medium) fail_with_errno(EROFS, op, name);
  if (directory_immutable_ || (directory_append_only_ && !creates))
    fail_with_errno(EPERM, op, name);
  if (!d.may_change_entries) fail_with_errno(EACCES, op, name);
  if (creates || name.empty()) return;
  auto it = image_.names.find(name);
  if (it == image_.names.end()) return;
  const Entry& e = image_.inodes.at(it->second).now;
  if (e.immutable || e.append_only) fail_with_errno(EPERM, op, name);
  if (e.mount_root) fail_with_errno(EBUSY, op, name);
}

void MemoryFileSystem::enforce_writable(std::string_view op,
                                        const std::string& name) {
  if (directory_access_.read_only_medium) fail_with_errno(EROFS, op, name);
}

// Not counted: it never fails, as the real ones never do.
DirectoryAccess MemoryFileSystem::directory_access() {
  return directory_access_;
}

// The first group becomes the group of files created from now on, or 0 if there are none. Existing
// files keep their owner and group.
void MemoryFileSystem::set_user(unsigned user, std::vector<unsigned> groups,
                                bool superuser) {
  user_ = user;
  groups_ = std::move(groups);
  superuser_ = superuser;
}

bool MemoryFileSystem::exists(const std::string& name) const {
  return image_.names.count(name) != 0;
}

// Looks at the current state without counting a call. The name must exist, since at() throws
// std::out_of_range otherwise; the same holds for contents() and mode().
const MemoryFileSystem::Entry& MemoryFileSystem::entry(
    const std::string& name) const {
  return image_.inodes.at(image_.names.at(name)).now;
}

const std::string& MemoryFileSystem::contents(const std::string& name) const {
  return entry(name).data;
}

unsigned MemoryFileSystem::mode(const std::string& name) const {
  return entry(name).mode;
}

MemoryFileSystem::Entries MemoryFileSystem::snapshot() const {
  Entries entries;
  for (const auto& [name, inode] : image_.names)
    entries[name] = image_.inodes.at(inode).now;
  return entries;
}

// Arms a failure for the call with this number, in the running count that starts at 1; 0 or less
// disarms it. The count itself is not reset, so the number is absolute and not relative to this
// call.
void MemoryFileSystem::fail_call(long call, int err, bool from_then_on) {
  fail_at_ = call;
  fail_errno_ = err;
  fail_from_then_on_ = from_then_on;
  fired_ = false;
}

std::vector<MemoryFileSystem::CrashState> MemoryFileSystem::crash_states_now()
    const {
  std::vector<CrashState> states;
  // Different sets of changes often lead to the same directory. Only the first state with a given
  // image is kept, together with its description.
  auto add = [&](std::string what, Image image) {
    for (const CrashState& s : states) {
      if (s.image == image) return;
    }
    Entries entries;
    for (const auto& [name, inode] : image.names)
      entries[name] = image.inodes.at(inode).now;
    states.push_back({std::move(what), std::move(entries), std::move(image)});
  };
  // When only the process dies, the system still has all writes, so the current state survives
  // whole, unsynced data included.
  add("process killed", image_);

  // A power cut: each file as at its last sync, the directory as at its last
  // sync with any of the changes since.  Where there are too many changes
  // for every combination, the ones kept are a prefix.
  const std::size_t n = image_.changes.size();
  constexpr std::size_t kMostCombined = 10;
  std::vector<std::uint64_t> kept_sets;
  if (n <= kMostCombined) {
    // Each bit of a mask stands for one recorded change. Ten changes give 1024 masks, which is the
    // most this branch produces.
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << n); ++mask)
      kept_sets.push_back(mask);
    // States with the fewest changes come first, in numeric order within a count: three changes
    // give 0, 1, 2, 4, 3, 5, 6, 7. As add() keeps the first of equal states, the description names
    // the smallest number of changes that leads there.
    std::stable_sort(kept_sets.begin(), kept_sets.end(),
                     [](std::uint64_t a, std::uint64_t b) {
                       return std::popcount(a) < std::popcount(b);
                     });
  } else {
    // Prefixes grow linearly: 11 changes give 12 masks, and keeping 3 gives binary 111. The full
    // mask is written out for 64 because shifting a 64-bit value by 64 is undefined.
    for (std::size_t kept = 0; kept <= n; ++kept)
      kept_sets.push_back(kept == 64 ? ~std::uint64_t{0}
                                     : (std::uint64_t{1} << kept) - 1);
  }
  for (std::uint64_t mask : kept_sets) {
    std::map<std::string, long> names = image_.synced_names;
    // Replays the kept changes in their original order on top of the last synced names.
    for (std::size_t i = 0; i < n; ++i) {
      if (!(mask >> i & 1)) continue;
      const Change& c = image_.changes[i];
      // The name is dropped only if it still leads to the inode of this change. With a skipped
      // change before it, the name may belong to another file: if a was synced as inode 1 and the
      // rename that put inode 2 there is skipped, a later removal of a as inode 2 must leave inode
      // 1 alone.
      auto drop = [&](const std::string& name) {
        auto it = names.find(name);
        if (it != names.end() && it->second == c.inode) names.erase(it);
      };
      switch (c.kind) {
        case Change::Kind::kCreate:
          names[c.name] = c.inode;
          break;
        case Change::Kind::kRename:
          drop(c.name);
          // This works even if the creation was skipped, because the change carries the inode. A
          // file can thus turn up under its new name without ever having had the old one.
          names[c.to] = c.inode;
          break;
        case Change::Kind::kRemove:
          drop(c.name);
          break;
      }
    }
    Image image;
    // Files come back with their last synced entry, so unsynced data is lost even where the name
    // survived. Inodes without a name are left out, and the new image has no pending changes.
    for (const auto& [name, inode] : names) {
      const Entry& synced = image_.inodes.at(inode).synced;
      image.inodes[inode] = Image::Inode{synced, synced};
    }
    image.names = names;
    image.synced_names = names;
    add("power cut, " + std::to_string(std::popcount(mask)) + " of " +
            std::to_string(n) + " directory changes written",
        std::move(image));
  }
  return states;
}

// The states are collected inside count() when that call is reached, before the call does its
// work. A crash at call 5 therefore shows the effects of calls 1 to 4.
void MemoryFileSystem::crash_at(long call) {
  crash_at_ = call;
  crash_states_.clear();
}

// Operations call this before they change anything, so a call that is made to fail leaves the
// files as they were; close() is the exception. The order inside matters: the hook runs and the
// call is logged before the crash and failure tests, so a failed call still appears in the log.
void MemoryFileSystem::count(std::string_view op, std::string_view name) {
  ++calls_;
  std::string what = std::string(op) + " " + std::string(name);
  if (before_call) before_call(calls_, what);
  log_.push_back(std::move(what));
  if (crash_at_ > 0 && calls_ == crash_at_) {
    crash_states_ = crash_states_now();
    // After the crash point this call and all later ones fail with EIO, so the code under test
    // cannot change the files any more. This replaces a failure armed earlier.
    fail_call(calls_, EIO, true);
  }
  if (fail_at_ > 0 &&
      (calls_ == fail_at_ || (fail_from_then_on_ && calls_ > fail_at_))) {
    fired_ = true;
    fail_with_errno(fail_errno_, op, name);
  }
}

// Gives a placeholder for an unknown handle instead of failing, so that the call is counted and
// logged before open_for() reports EBADF. The placeholder is static because a reference is
// returned.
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

// Goes by inode, so a handle keeps working after its file was renamed, replaced or removed. That
// relies on inodes staying in the image when their names go.
MemoryFileSystem::Image::Inode& MemoryFileSystem::inode_for(
    Handle h, std::string_view op) {
  return image_.inodes.at(open_for(h, op).inode);
}

FileInfo MemoryFileSystem::info(long inode, const Entry& e) const {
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
  info.id = {1, static_cast<std::uint64_t>(inode)};
  info.modified = e.modified;
  info.immutable = e.immutable;
  info.append_only = e.append_only;
  info.mount_root = e.mount_root;
  return info;
}

// Keeps the changes since the last sync_directory() in the order they happened, which
// crash_states_now() needs to replay them.
void MemoryFileSystem::change(Change::Kind kind, const std::string& name,
                              const std::string& to, long inode) {
  image_.changes.push_back({kind, name, to, inode});
}

void MemoryFileSystem::set_directory(unsigned owner, unsigned group,
                                     unsigned mode) {
  directory_owner_ = owner;
  directory_group_ = group;
  directory_mode_ = mode;
}

FileInfo MemoryFileSystem::directory_info() {
  count("fstat", ".");
  FileInfo info;
  info.directory = true;
  info.mode = directory_mode_;
  info.sticky = (directory_mode_ & 01000) != 0;
  info.immutable = directory_immutable_;
  info.append_only = directory_append_only_;
  info.owner = directory_owner_;
  info.group = directory_group_;
  info.links = 2;
  info.id = {1, 0};
  return info;
}

std::string MemoryFileSystem::user_name(unsigned id) {
  auto it = user_names_.find(id);
  return it == user_names_.end() ? std::to_string(id) : it->second;
}

void MemoryFileSystem::check_sticky(std::string_view op,
                                    const std::string& name, long inode) {
  if ((directory_mode_ & 01000) == 0 || superuser_ ||
      user_ == directory_owner_ || user_ == image_.inodes.at(inode).now.owner)
    return;
  fail_with_errno(EPERM, op, name);
}

std::vector<std::string> MemoryFileSystem::list() {
  count("list", ".");
  std::vector<std::string> names;
  for (const auto& [name, inode] : image_.names) names.push_back(name);
  return names;
}

std::optional<FileInfo> MemoryFileSystem::stat(const std::string& name) {
  count("stat", name);
  auto it = image_.names.find(name);
  if (it == image_.names.end()) return std::nullopt;
  return info(it->second, image_.inodes.at(it->second).now);
}

FileSystem::Handle MemoryFileSystem::open(const std::string& name,
                                          OpenMode mode) {
  count("open", name);
  const bool exclusive =
      mode == OpenMode::kCreateNew || mode == OpenMode::kCreateTemporary;
  auto it = image_.names.find(name);
  long inode = 0;
  if (it != image_.names.end()) {
    if (exclusive) fail_with_errno(EEXIST, "open", name);
    const Entry& e = image_.inodes.at(it->second).now;
    if (e.directory) fail_with_errno(EISDIR, "open", name);
    if (e.symlink) fail_with_errno(ELOOP, "open", name);
    inode = it->second;
  } else {
    if (mode == OpenMode::kReadOnly || mode == OpenMode::kReadOnlyNoFollow ||
        mode == OpenMode::kDataView)
      fail_with_errno(ENOENT, "open", name);
    enforce("open", name, true);
    Entry created{{},
                  exclusive ? 0600u : new_file_mode_,
                  false,
                  user_,
                  groups_.empty() ? 0 : groups_.front()};
    inode = next_inode_++;
    // Nothing of a new file survives a power cut before its first sync.
    image_.inodes[inode] = Image::Inode{created, created};
    image_.names[name] = inode;
    change(Change::Kind::kCreate, name, {}, inode);
    if (mode == OpenMode::kCreateTemporary) remove_if_interrupted(name, true);
  }
  const bool alone = std::none_of(
      open_.begin(), open_.end(),
      [&](const auto& other) { return other.second.inode == inode; });
  break_leases(inode);
  Handle h = next_handle_++;
  open_[h] = Open{name, inode, mode == OpenMode::kReadWriteCreate || exclusive,
                  mode == OpenMode::kData};
  open_[h].lease = leases_ && mode == OpenMode::kData && alone &&
                   !held_elsewhere_.count(inode);
  return h;
}

std::size_t MemoryFileSystem::read_at(Handle h, std::uint64_t offset,
                                      char* data, std::size_t size) {
  count("read", name_of(h));
  const std::string& bytes = inode_for(h, "read").now.data;
  // At or past the end nothing is read. Near the end the read is short: 4 bytes asked at offset 8
  // of a 10-byte file give 2.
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
  enforce_writable("write", open.name);
  Entry& e = image_.inodes.at(open.inode).now;
  std::string& bytes = e.data;
  if (bytes.size() < offset + size) bytes.resize(offset + size, '\0');
  bytes.replace(offset, size, data, size);
  ++e.modified;
}

std::uint64_t MemoryFileSystem::size(Handle h) {
  count("size", name_of(h));
  return inode_for(h, "size").now.data.size();
}

FileInfo MemoryFileSystem::info(Handle h) {
  count("fstat", name_of(h));
  long inode = open_for(h, "fstat").inode;
  return info(inode, image_.inodes.at(inode).now);
}

void MemoryFileSystem::set_mode(Handle h, unsigned mode) {
  count("chmod", name_of(h));
  enforce_writable("chmod", name_of(h));
  inode_for(h, "chmod").now.mode = mode;
}

FileInfo MemoryFileSystem::set_owner(Handle h, unsigned owner, unsigned group) {
  count("chown", name_of(h));
  enforce_writable("chown", name_of(h));
  long inode = open_for(h, "chown").inode;
  Entry& e = image_.inodes.at(inode).now;
  const bool member =
      std::find(groups_.begin(), groups_.end(), group) != groups_.end();
  const bool may_group =
      superuser_ || group == e.group || (e.owner == user_ && member);
  const bool may_owner = superuser_ || owner == e.owner;
  if (may_group) {
    e.group = group;
    if (may_owner) e.owner = owner;
  }
  return info(inode, e);
}

// Compares inodes, so it turns false once the name is removed or another file is renamed over it,
// even though the handle still works.
bool MemoryFileSystem::same_file(const std::string& name, Handle h) {
  count("samefile", name);
  Open& open = open_for(h, "samefile");
  auto it = image_.names.find(name);
  return it != image_.names.end() && it->second == open.inode;
}

OtherOpens MemoryFileSystem::open_elsewhere(Handle h) {
  count("holders", name_of(h));
  OtherOpens found;
  auto held = held_elsewhere_.find(open_for(h, "holders").inode);
  if (held == held_elsewhere_.end()) return found;
  found.open = true;
  if (!held->second.empty()) found.holders.push_back(held->second);
  return found;
}

// Makes data, mode and ownership durable together, but not the name; a new or renamed file also
// needs sync_directory().
void MemoryFileSystem::sync(Handle h) {
  count("sync", name_of(h));
  Image::Inode& inode = inode_for(h, "sync");
  inode.synced = inode.now;
}

void MemoryFileSystem::close(Handle h) {
  // A copy is needed, since erasing the handle destroys the string that name_of() refers to.
  std::string name = name_of(h);
  // The handle is gone whatever the outcome, as with close(2).
  open_.erase(h);
  count("close", name);
}

void MemoryFileSystem::remove(const std::string& name) {
  count("delete", name);
  auto it = image_.names.find(name);
  if (it == image_.names.end()) fail_with_errno(ENOENT, "delete", name);
  if (image_.inodes.at(it->second).now.directory)
    fail_with_errno(EISDIR, "delete", name);
  enforce("delete", name, false);
  check_sticky("delete", name, it->second);
  change(Change::Kind::kRemove, name, {}, it->second);
  image_.names.erase(it);
}

void MemoryFileSystem::rename(const std::string& from, const std::string& to) {
  count("rename", from + " " + to);
  auto source = image_.names.find(from);
  if (source == image_.names.end()) fail_with_errno(ENOENT, "rename", from);
  auto target = image_.names.find(to);
  if (target != image_.names.end() &&
      image_.inodes.at(target->second).now.directory &&
      !image_.inodes.at(source->second).now.directory)
    fail_with_errno(EISDIR, "rename", to);
  if (from == to) return;
  enforce("rename", from, false);
  enforce("rename", to, false);
  check_sticky("rename", from, source->second);
  if (target != image_.names.end()) check_sticky("rename", to, target->second);
  long inode = source->second;
  image_.names.erase(source);
  image_.names[to] = inode;
  change(Change::Kind::kRename, from, to, inode);
}

// Not counted itself; the steps are. The plain way is one call, the way through aside is three, so
// a failure or crash can fall between them.
void MemoryFileSystem::replace(const std::string& from, const std::string& to,
                               const std::string& aside) {
  auto target = image_.names.find(to);
  const bool held_here =
      target != image_.names.end() &&
      std::any_of(open_.begin(), open_.end(), [&](const auto& open) {
        return open.second.data && open.second.inode == target->second;
      });
  if (!replace_aside_ || !held_here) {
    rename(from, to);
    return;
  }
  // As on Windows: the held file out of the way through its handle, the new
  // one into the free name, the old one deleted as its handle goes.
  if (image_.names.count(aside)) fail_with_errno(EEXIST, "rename", aside);
  // After this step the target name is free and stays missing until the next rename. If that one
  // fails, the old file is still there under the aside name.
  rename(to, aside);
  rename(from, to);
  remove(aside);
}

// Makes names durable, not contents: a new file whose data was never synced is empty after a power
// cut. Clearing the changes leaves nothing for crash_states_now() to combine.
void MemoryFileSystem::sync_directory() {
  count("syncdir", ".");
  image_.synced_names = image_.names;
  image_.changes.clear();
}

void MemoryFileSystem::remove_if_interrupted(const std::string& name,
                                             bool armed) {
  // Removing the name first keeps it in the list at most once, however often it is armed.
  armed_.erase(std::remove(armed_.begin(), armed_.end(), name), armed_.end());
  if (armed) armed_.push_back(name);
}

std::string MemoryFileSystem::write_protection_hint(const std::string& name) {
  return "chmod u+w " + name;
}

}  // namespace zt
