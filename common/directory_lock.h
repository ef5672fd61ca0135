// The one-writer lock on the directory, as a run takes it.
//
//   take_directory_lock(fs);     // at the start of a run that may write
//   ... look at the data ...
//   require_directory_lock(fs);  // before the first change
//
// Replacement::begin and recover() require the lock themselves, so that no
// replacement, and no recovery, is ever made without it.
//
// The lock file's read and write bits are given to exactly the classes that
// may write the review file (0600, 0660 or 0666): a lock needs only read
// access, so one others may read would let them hold it for ever.
#ifndef ZT_COMMON_DIRECTORY_LOCK_H_
#define ZT_COMMON_DIRECTORY_LOCK_H_

#include "common/file_system.h"

namespace zt {

// The lock file's permission bits: read and write for the owner, and for
// the group and others where REVIEW.ZTF (or, without one, the journal)
// lets them write; and where the group may, REVIEW.ZTF's group, so that
// every member who may write the data may lock it.
LockFileAccess lock_file_mode(FileSystem& fs);

// At the start of a run that may change the directory: the lock, when the
// directory holds anything a run might change (holds_anything_to_change).
// Throws Refusal (kDirectoryBusy) when another run holds it.  A lock that
// cannot be taken is no refusal yet: a run that finds nothing to write goes
// on without it.
void take_directory_lock(FileSystem& fs);

// Before a run changes anything: the lock held, or a Refusal naming the
// lock file that stands in the way and who may remove it, or the run at
// work.  Where no lock can be had for want of one (a read-only medium, no
// locks at all) nothing is refused: what would be written fails on its own.
void require_directory_lock(FileSystem& fs);

}  // namespace zt

#endif  // ZT_COMMON_DIRECTORY_LOCK_H_
