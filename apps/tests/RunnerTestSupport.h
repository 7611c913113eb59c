#pragma once
// What the tests of the real privileged runner share: tools written where the helper runs them,
// and a pkexec that needs no person.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

// Writes an executable file for everybody to run, its folder made when missing.
inline bool writeExecutable(const QString& path, const QByteArray& text) {
    QFile file(path);
    if (!QDir().mkpath(QFileInfo(path).path()) ||
        !file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        return false;
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                               QFile::ReadOther | QFile::ExeOther);
}

// A pkexec that grants every request and runs the rest of its command line, like pkexec once the
// user has authenticated; it leaves "<its path>.asked" behind.
inline constexpr char kGrantingPkexec[] = "#!/bin/sh\ntouch \"$0.asked\"\nexec \"$@\"\n";

// Whether the tests may write the product's tools into /: only in the sandbox's installed copy of
// the machine (installed_root.sh), as root.
inline bool inInstalledRoot() {
    return qEnvironmentVariable("ZANVO_SANDBOX_INNER") == QLatin1String("1") &&
           QFileInfo(QStringLiteral(ZANVO_PRIVILEGED_EXEC_PATH)).isExecutable();
}
