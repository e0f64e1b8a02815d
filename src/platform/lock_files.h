// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace platform {

// Serial-port lock files LCK..<name>, as other programs and Qt's own QLockFile
// write them. Everything found at a lock path is untrusted: any local user may
// put anything there.

// What a lock path holds: nothing, a lock file, or something that is no lock
// file, with what is wrong with it.
struct LockFileContents {
    enum Kind { Absent, Lock, Unusable } kind = Absent;
    qint64 pid = 0;
    QByteArray program; // where the file names one
    QString problem;    // for Unusable: "is a directory", "holds no process number", ...
    QString remedy;     // for Unusable: what the operator may do about it
};

// Reads the lock file at `path` only if it is a small regular file, never
// following a link or waiting on a FIFO.
LockFileContents ReadLockFile(const QString &path);

// The lock files programs may have put for `port`: under both names of the lock
// directory, and where Qt's QLockFile (inside QSerialPort::open) will put ours.
QStringList LockPaths(const QString &port);

// Why no lock file can be made where Qt will make ours, as "the lock file
// /var/lock/LCK..ttyUSB0 cannot be made (No space left on device)"; empty when one can.
QString LockFileCannotBeMade(const QString &port);

// The highest process number of this system, bounded.
qint64 HighestPid();

} // namespace platform
