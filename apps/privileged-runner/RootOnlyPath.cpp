#include "RootOnlyPath.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

namespace {

// The access ACL as Linux stores it in its extended attribute: a version, then entries of a tag,
// permission bits and a user or group id, each little-endian.
constexpr char kAccessAclName[] = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02;  // a named user
constexpr uint16_t kAclUserObj = 0x01;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclWrite = 0x02;
constexpr size_t kAclHeaderSize = 4;
constexpr size_t kAclEntrySize = 8;

uint32_t littleEndian(const unsigned char* bytes, size_t size) {
    uint32_t value = 0;
    for (size_t i = size; i > 0; --i)
        value = value << 8 | bytes[i - 1];
    return value;
}

// Whether the entry's access ACL, if it has one, lets anyone but root write it. The mode's group
// bits show only the ACL's mask, so named users and groups are read here; the mask is left out,
// as what it allows is granted to the entries it limits, and those are each looked at. Anything
// unreadable counts as writable.
bool aclLetsOthersWrite(const char* entry) {
    std::vector<unsigned char> acl(kAclHeaderSize + 32 * kAclEntrySize);
    ssize_t size;
    while ((size = ::lgetxattr(entry, kAccessAclName, acl.data(), acl.size())) < 0 &&
           errno == ERANGE) {
        const ssize_t needed = ::lgetxattr(entry, kAccessAclName, nullptr, 0);
        if (needed <= 0 || needed > 1 << 20)
            return true;
        acl.resize(size_t(needed));
    }
    if (size < 0)
        return errno != ENODATA && errno != ENOTSUP;
    if (size_t(size) < kAclHeaderSize || (size_t(size) - kAclHeaderSize) % kAclEntrySize != 0 ||
        littleEndian(acl.data(), 4) != kAclVersion)
        return true;
    for (size_t at = kAclHeaderSize; at < size_t(size); at += kAclEntrySize) {
        const uint32_t tag = littleEndian(&acl[at], 2);
        const uint32_t permissions = littleEndian(&acl[at + 2], 2);
        const uint32_t id = littleEndian(&acl[at + 4], 4);
        const bool root = tag == kAclUserObj || (tag == kAclUser && id == 0);
        if ((permissions & kAclWrite) && !root && tag != kAclMask)
            return true;
    }
    return false;
}

// Whether nobody but root may replace what lies at this entry. No one but its owner may write
// it, whatever its group: a group of root's may still hold other users. A link's own mode means
// nothing; the folder that holds it is checked.
bool onlyRootMayReplaceEntry(const char* entry, const struct stat& info) {
    if (info.st_uid != 0)
        return false;
    if (S_ISLNK(info.st_mode))
        return true;
    return !(info.st_mode & (S_IWGRP | S_IWOTH)) && !aclLetsOthersWrite(entry);
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> names;
    size_t from = 0;
    while (from <= path.size()) {
        const size_t to = std::min(path.find('/', from), path.size());
        names.push_back(path.substr(from, to - from));
        from = to + 1;
    }
    return names;
}

}  // namespace

bool onlyRootMayReplace(const std::string& path) {
    constexpr int kMaxLinks = 40;  // as many as the kernel follows
    struct stat info {};
    if (path.empty() || path[0] != '/' || ::lstat("/", &info) != 0 ||
        !onlyRootMayReplaceEntry("/", info))
        return false;
    std::string here;                              // the folder reached, free of links; empty for /
    std::vector<std::string> ahead = split(path);  // the names still to walk, last first
    std::reverse(ahead.begin(), ahead.end());
    int links = 0;
    while (!ahead.empty()) {
        const std::string name = std::move(ahead.back());
        ahead.pop_back();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            here.resize(here.empty() ? 0 : here.rfind('/'));
            continue;
        }
        const std::string entry = here + '/' + name;
        if (::lstat(entry.c_str(), &info) != 0 || !onlyRootMayReplaceEntry(entry.c_str(), info))
            return false;
        if (!S_ISLNK(info.st_mode)) {
            here = entry;
            continue;
        }
        char target[PATH_MAX];
        const ssize_t size = ::readlink(entry.c_str(), target, sizeof target);
        if (size <= 0 || size == ssize_t(sizeof target) || ++links > kMaxLinks)
            return false;
        if (target[0] == '/')
            here.clear();
        std::vector<std::string> through = split(std::string(target, size_t(size)));
        ahead.insert(ahead.end(), through.rbegin(), through.rend());
    }
    return true;
}
