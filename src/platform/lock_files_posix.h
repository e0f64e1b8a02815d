// SPDX-License-Identifier: MIT
#pragma once

#include "platform/descriptor_posix.h"
#include "platform/platform.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace platform {

// Serial-port lock files LCK..<name>, as UUCP-style tools (minicom, picocom)
// and Qt's QSerialPort make them. Everything found at a lock path is untrusted:
// any local user may put anything there. Other programs' lock files are read
// only through the bounded reader (a small regular file, never through a link,
// never waiting on a FIFO); the only file this program makes there is its own.

// The lock paths other programs may have used for `port`: under both names of
// the lock directory, and the one Qt's QSerialPort would use.
QStringList LockPaths(const QString &port);

// Judges the lock file at `path`, if any, and deletes it only when it is
// provably stale: no program holds a flock() on it, and its process has ended,
// or it was written on an earlier boot, or in the form whose writers (Qt, this
// program) hold that flock for as long as they live, long enough ago for its
// writer to have taken it. Returns why the port
// cannot be had: a live lock, a stale one this user may not delete (with the
// remedy), something at the path that is no lock file, or a check that could
// not be made (with its cause).
[[nodiscard]] Refusal DeleteLockFileUnlessLive(const QString &path, const QString &port);

// This program's own lock file for a port, in the format and the place that
// Qt programs, minicom and UUCP-style tools all read as live, and held with
// flock() as Qt holds its own. Removed when this goes, if it is still ours.
class OwnLockFile {
public:
    OwnLockFile() = default;
    ~OwnLockFile();
    OwnLockFile(const OwnLockFile &) = delete;
    OwnLockFile &operator=(const OwnLockFile &) = delete;

    // Creates it with an exclusive, no-follow create: whatever another user
    // put at the path meanwhile refuses the port, and a full or read-only lock
    // directory shows here.
    [[nodiscard]] Refusal CreateExclusively(const QString &port);

private:
    QByteArray path;
    Descriptor file;
};

// Deletes this process's lock file, if it has one, at once: for the thread that
// ends a program that did not stop in time. Safe to call from any thread.
void DeleteOwnLockFileNow() noexcept;

} // namespace platform
