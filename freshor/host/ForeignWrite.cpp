/*
 * Walks a path from / one name at a time, following links itself, and returns the first entry that
 * another user could change. Names still to visit wait in a queue; each entry is tested against
 * its folder by fixedInFolder and then, unless it is a link, on its own by closedToOthers. The
 * data comes from lstat, so a link is judged as itself before its target is walked.
 */
#include "ForeignWrite.h"

#include <limits.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace ZANVO {

namespace {

// As many links as the kernel follows on one path.
constexpr int kMaxLinks = 40;

// Empty parts are dropped: "/a//b/" gives "a" and "b".
std::deque<std::string> split(const std::string& path) {
    std::deque<std::string> parts;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

}  // namespace

bool trustedOwner(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool closedToOthers(const struct stat& st) {
    if (!trustedOwner(st)) {
        return false;
    }
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
           (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0);
}

bool fixedInFolder(const struct stat& folder, const struct stat& entry) {
    if (!closedToOthers(folder)) {
        return false;
    }
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || trustedOwner(entry);
}

std::string foreignWritableEntry(const std::string& path) {
    std::string start = path;
    if (start.empty() || start[0] != '/') {
        std::vector<char> cwd(PATH_MAX);
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
            return path;
        }
        start = std::string(cwd.data()) + "/" + path;
    }
    // Describes the folder named by here; both must change together, as the next entry is judged
    // against it.
    struct stat folder;
    if (::lstat("/", &folder) != 0 || !closedToOthers(folder)) {
        return "/";
    }
    std::string here;  // the folder reached, free of links; empty for /
    std::deque<std::string> ahead = split(start);
    int links = 0;
    while (!ahead.empty()) {
        const std::string name = ahead.front();
        ahead.pop_front();
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            // "/a/b" becomes "/a", and "/a" becomes empty. As here holds no links, this is the
            // real parent, already checked on the way down.
            here.erase(here.empty() ? 0 : here.rfind('/'));
            if (::lstat(here.empty() ? "/" : here.c_str(), &folder) != 0) {
                return here;
            }
            continue;
        }
        const std::string entry = here + "/" + name;
        struct stat st;
        if (::lstat(entry.c_str(), &st) != 0 || !fixedInFolder(folder, st)) {
            return entry;
        }
        if (!S_ISLNK(st.st_mode)) {
            // Its owner could change what it holds or give others the right to.
            if (!closedToOthers(st)) {
                return entry;
            }
            here = entry;
            folder = st;
            continue;
        }
        char target[PATH_MAX];
        const ssize_t size = ::readlink(entry.c_str(), target, sizeof target);
        // readlink cuts a long target silently, so a full buffer counts as unreadable; the link
        // count ends loops.
        if (size <= 0 || size == static_cast<ssize_t>(sizeof target) || ++links > kMaxLinks) {
            return entry;
        }
        // A relative target goes on from the link's own folder, which here still names.
        if (target[0] == '/') {
            here.clear();
            ::lstat("/", &folder);
        }
        std::deque<std::string> more = split(std::string(target, static_cast<std::size_t>(size)));
        // The target's names go before the rest: with "z" left, a link to "x/y" leaves x, y, z.
        ahead.insert(ahead.begin(), more.begin(), more.end());
    }
    return std::string();
}

}  // namespace ZANVO
