#pragma once

#include <QByteArray>
#include <QString>

struct stat;

// A book file as it is now, the one identity every part of the program
// keeps a book's verdict and its open documents under: device, inode, size,
// modification and change times. Writing the file changes it whatever times
// are put back afterwards (no call sets the change time); so do renaming and
// linking it, after which its verdict is found no more and it is checked
// again.
namespace BookIdentity {

QByteArray of(const struct stat &info);
// Of the file path names, as opening it reads it; empty when that is no
// plain file.
QByteArray ofPath(const QString &path);
// The identity as a number for the helper, never 0.
quint64 key(const QByteArray &identity);

}
