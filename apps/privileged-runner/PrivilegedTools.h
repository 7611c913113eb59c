#pragma once

// What Removo and Hoistel start with administrator rights, and the only commands
// zanvo-privileged-exec runs: the uninstall script through the shell with one of its options, and
// the package installer with whatever arguments the user's package needs, both in /tmp.
namespace PrivilegedTools {

inline constexpr char kWorkingDirectory[] = "/tmp";
inline constexpr char kShell[] = "/bin/sh";
inline constexpr char kUninstallScript[] =
    "/Applications/ZANVO Antivirus.app/Contents/Backend/de.zanvo.av/sbin/zvavuninstall.sh";
inline constexpr char kIgnoreNothing[] = "--ignore=nothing";
inline constexpr char kIgnoreQuarantine[] = "--ignore=quarantine";
inline constexpr char kIgnoreFiles[] = "--ignore=files";
inline constexpr char kIgnoreAll[] = "--ignore=all";
inline constexpr const char* kUninstallOptions[] = {kIgnoreNothing, kIgnoreQuarantine, kIgnoreFiles,
                                                    kIgnoreAll};
inline constexpr char kInstaller[] = "/usr/sbin/installer";

}  // namespace PrivilegedTools
