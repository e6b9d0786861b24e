/*
 * Describes a book file by seven stat fields joined as space-separated decimal text, taken from a
 * path when it is a regular file, and folds that text into a 64-bit key.
 */
#include "bookidentity.h"

#include <QCryptographicHash>
#include <QFile>

#include <cstring>
#include <sys/stat.h>

namespace BookIdentity {

QByteArray of(const struct stat &info)
{
    QByteArray identity;
    for (const qint64 part : {qint64(info.st_dev), qint64(info.st_ino), qint64(info.st_size),
                              qint64(info.st_mtim.tv_sec), qint64(info.st_mtim.tv_nsec),
                              qint64(info.st_ctim.tv_sec), qint64(info.st_ctim.tv_nsec)})
        identity += QByteArray::number(part) + ' ';
    // Drops the space left after the seventh number.
    identity.chop(1);
    return identity;
}

QByteArray ofPath(const QString &path)
{
    struct stat info {};
    // An empty path, a failed stat or a non-regular file gives an empty identity.
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return QByteArray();
    return of(info);
}

quint64 key(const QByteArray &identity)
{
    const QByteArray hash = QCryptographicHash::hash(identity, QCryptographicHash::Md5);
    quint64 number = 0;
    // Takes the digest's first eight bytes, in host byte order; 0 becomes 1.
    memcpy(&number, hash.constData(), sizeof number);
    return number ? number : 1;
}

}
