// Whether a user other than root or this program's own could change what lies at a path. The
// updater runs as root and installs what it checked: a folder on the way that someone else may
// write lets him swap the checked file for his own between the check and the installation.
#pragma once

#include <sys/stat.h>

#include <string>

namespace ZANVO {

// Owned by root or by this program's user.
bool trustedOwner(const struct stat& st);

// No one else may write into it: a trusted owner and no write bit for the group or others, or,
// for a folder, the sticky bit, which leaves each entry to its owner. (A POSIX ACL's mask is the
// group bits, so no ACL entry grants writing where those bits do not.)
bool closedToOthers(const struct stat& st);

// An entry of this folder that no one else can rename, replace or remove: the folder is closed to
// others, or sticky with the entry of a trusted owner.
bool fixedInFolder(const struct stat& folder, const struct stat& entry);

// The first entry on the way to path, in the system's own order (each folder, each link and the
// entries its target leads through, and the path's own entry), that someone else could change;
// empty when there is none. An entry that cannot be looked at counts as changeable.
std::string foreignWritableEntry(const std::string& path);

}  // namespace ZANVO
