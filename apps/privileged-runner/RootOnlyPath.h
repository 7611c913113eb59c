#pragma once

#include <string>

// Whether nobody but root could replace the file at path, or change which file path names: every
// entry the system passes to reach it, each folder and link and those its links lead through, is
// root's, and neither its mode bits nor its access ACL let anyone else write it. Walked from / in
// the system's own order, so that no entry can be changed behind the check. Removo and Hoistel
// check their helper with it before pkexec runs it as root, and the helper, as root, checks
// whatever it is to run.
bool onlyRootMayReplace(const std::string& path);
