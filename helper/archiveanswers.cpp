/*
 * Writes an archive scan to a byte framing with QDataStream and reads it back with strict checks.
 * A scan is a container kind, a refusal, a done flag and entries; each entry has an index, type,
 * flags, size, pixel size, name and optional bytes. pieces keeps each entry's sent bytes as a
 * separate piece rather than copying them into the framing, and write joins the pieces. read
 * checks every field against the requested part, and keeps the last entry's bytes inside the
 * received buffer when they end it. Helpers recognise tar headers, normalise entry paths and bound
 * a page's bytes.
 */
#include "archiveanswers.h"

#include <QDataStream>
#include <QIODevice>
#include <QStringList>

namespace ArchiveAnswers {

namespace {

constexpr quint32 kMagic = 0x51414e31;

bool knownContainer(quint8 value)
{
    // Containers are numbered up to TarXz, so any larger byte is refused.
    return value <= quint8(Container::TarXz);
}

}

qint64 pageBytes(QSize pixels)
{
    // A size that is unknown or not positive allows the full entry maximum. Otherwise the declared
    // pixel bytes plus slack are allowed, capped at that maximum.
    if (pixels.width() <= 0 || pixels.height() <= 0)
        return DecodeWire::kMaxEntryBytes;
    const qint64 bytes = DecodeWire::declaredBytes(pixels.width(), pixels.height(), kPageBytesPerPixel);
    return qMin(DecodeWire::kMaxEntryBytes, qMin(bytes, DecodeWire::kMaxEntryBytes) + kPageSlackBytes);
}

bool isTarHeader(const QByteArray &head)
{
    constexpr int kBlock = 512, kSumAt = 148, kSumBytes = 8;
    if (head.size() < kBlock)
        return false;
    // "ustar" at offset 257 is accepted at once. Older headers must instead pass the checksum
    // test.
    if (head.mid(257, 5) == "ustar")
        return true;
    // An empty name is no file's, and an empty block no header.
    if (head.at(0) == '\0')
        return false;
    // Octal digits after spaces, ended by a NUL or a space.
    qint64 told = 0;
    int at = kSumAt;
    while (at < kSumAt + kSumBytes && head.at(at) == ' ')
        ++at;
    const int digits = at;
    // The checksum field at bytes 148 to 155 is octal after leading spaces. For example, "  01234"
    // followed by NUL is read as octal 1234, which is 668.
    while (at < kSumAt + kSumBytes && head.at(at) >= '0' && head.at(at) <= '7')
        told = told * 8 + (head.at(at++) - '0');
    // The field fails if it has no digits, or if its digits end on a byte other than NUL or space.
    if (at == digits || (at < kSumAt + kSumBytes && head.at(at) != '\0' && head.at(at) != ' '))
        return false;
    // The sum of the block's bytes with the checksum's own as spaces; old
    // tars summed them signed.
    qint64 unsignedSum = 0, signedSum = 0;
    for (int i = 0; i < kBlock; ++i) {
        const bool sum = i >= kSumAt && i < kSumAt + kSumBytes;
        unsignedSum += sum ? ' ' : quint8(head.at(i));
        signedSum += sum ? ' ' : qint8(head.at(i));
    }
    return told == unsignedSum || told == signedSum;
}

// For example, ".\\img\\a.png" becomes "img/a.png".
QString writtenPath(QString name)
{
    // Windows separators, "./" prefixes and doubled slashes name the same file.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (name.startsWith(QLatin1String("./")))
        name.remove(0, 2);
    return name;
}

QString normalisedPath(const QString &name)
{
    // Also drops empty segments, including a leading or trailing slash: "/a//b/" becomes "a/b".
    return writtenPath(name).split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

QByteArrayList pieces(const Scan &scan)
{
    QByteArrayList pieces;
    QByteArray framing;
    QDataStream out(&framing, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_15);
    // These fields, and each entry's below, must stay in exactly the order readEntries reads them.
    out << kMagic << quint8(scan.container) << quint8(scan.refusal) << quint8(scan.done)
        << qint32(scan.entries.size());
    for (const Entry &entry : scan.entries) {
        // Bit 1 is encrypted, bit 2 utf8 and bit 4 bytesSent; readEntries refuses any flags above
        // 7.
        const quint8 flags = quint8((entry.encrypted ? 1 : 0) | (entry.utf8 ? 2 : 0) | (entry.bytesSent ? 4 : 0));
        out << entry.index << quint8(entry.type) << flags << entry.size << qint32(entry.pixels.width())
            << qint32(entry.pixels.height()) << quint32(entry.name.size());
        out.writeRawData(entry.name.constData(), entry.name.size());
        // The framing so far, ending with the length, becomes one piece and the bytes the next.
        // The buffer is then emptied and the stream rewound, so the next framing starts from zero.
        if (entry.bytesSent) {
            out << quint32(entry.bytes.size());
            pieces.append(framing);
            pieces.append(entry.bytes);
            framing.clear();
            out.device()->seek(0);
        }
    }
    if (!framing.isEmpty())
        pieces.append(framing);
    return pieces;
}

QByteArray write(const Scan &scan)
{
    return pieces(scan).join();
}

namespace {

// The entries of the answer in bytes; *last the offset of the last entry's
// bytes when they end the answer (left unread), else -1.
bool readEntries(QByteArray *bytes, const DecodeWire::ArchivePart &part, Scan *scan, int *last)
{
    *last = -1;
    QDataStream in(bytes, QIODevice::ReadOnly);
    in.setVersion(QDataStream::Qt_5_15);
    quint32 magic = 0;
    quint8 container = 0, refusal = 0, done = 0;
    qint32 count = -1;
    in >> magic >> container >> refusal >> done >> count;
    // The count may not exceed the entry slots left after part.first.
    if (in.status() != QDataStream::Ok || magic != kMagic || !knownContainer(container)
        || refusal > quint8(Refusal::OutOfMemory) || done > 1 || count < 0
        || count > kMaxZipEntries + 1 - part.first)
        return false;
    scan->container = Container(container);
    scan->refusal = Refusal(refusal);
    scan->done = done;
    // The reservation is capped so that a large declared count allocates nothing before its
    // entries actually parse.
    scan->entries.reserve(qMin(count, 4096));
    for (qint32 i = 0; i < count; ++i) {
        Entry entry;
        quint8 type = 0, flags = 0;
        qint32 width = -1, height = -1;
        in >> entry.index >> type >> flags >> entry.size >> width >> height;
        // A name's length is checked before QDataStream would allocate it.
        quint32 nameBytes = 0;
        in >> nameBytes;
        // QDataStream uses 0xffffffff to mark a null byte array, so it is refused here. Entry
        // indices must run consecutively from part.first.
        if (in.status() != QDataStream::Ok || nameBytes == 0xffffffffu || nameBytes > quint32(kMaxNameBytes)
            || entry.index != part.first + i || type < 1 || type > quint8(Type::Other) || flags > 7
            || entry.size < -1 || width < -1 || height < -1)
            return false;
        entry.name.resize(int(nameBytes));
        if (in.readRawData(entry.name.data(), int(nameBytes)) != int(nameBytes))
            return false;
        entry.type = Type(type);
        entry.encrypted = flags & 1;
        entry.utf8 = flags & 2;
        entry.bytesSent = flags & 4;
        entry.pixels = QSize(width, height);
        if (entry.bytesSent) {
            quint32 length = 0;
            in >> length;
            // Only asked bytes, of a plain entry, exactly its declared size.
            if (in.status() != QDataStream::Ok || entry.type != Type::File || entry.encrypted
                || qint64(length) != entry.size || entry.size > DecodeWire::kMaxEntryBytes)
                return false;
            const qint64 at = in.device()->pos();
            // The last entry's bytes, when they reach exactly to the end of the buffer, are
            // skipped, and only their offset is recorded.
            if (i == count - 1 && at + qint64(length) == bytes->size()) {
                if (in.skipRawData(int(length)) != int(length))
                    return false;
                *last = int(at);
            } else {
                entry.bytes.resize(int(length));
                if (in.readRawData(entry.bytes.data(), int(length)) != int(length))
                    return false;
            }
        }
        scan->entries.append(std::move(entry));
    }
    // Any trailing bytes after the last entry refuse the whole answer.
    return in.status() == QDataStream::Ok && in.atEnd();
}

}

bool read(QByteArray bytes, const DecodeWire::ArchivePart &part, Scan *scan)
{
    *scan = Scan();
    int last = -1;
    if (!readEntries(&bytes, part, scan, &last))
        return false;
    // The last entry's bytes, often a large page alone, stay where they
    // came rather than being copied out of the answer.
    if (last >= 0) {
        // The framing before the offset is removed, so the moved buffer holds only the last
        // entry's bytes.
        bytes.remove(0, last);
        scan->entries.last().bytes = std::move(bytes);
    }
    return true;
}

}
