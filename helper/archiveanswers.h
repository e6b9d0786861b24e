#pragma once

#include "decodewire.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QSize>
#include <QString>
#include <QVector>

// What the helper answers of a comic archive (DecodeWire::Kind::ArchiveScan),
// written by the helper and read by the program, which trusts none of it
// until read() has checked it against what was asked.
namespace ArchiveAnswers {

// The containers comics come in, as the helper knew them from their bytes.
enum class Container : quint8 {
    // None of these: not a comic archive.
    None = 0,
    Zip = 1,
    Rar4 = 2,
    Rar5 = 3,
    SevenZip = 4,
    Tar = 5,
    TarGzip = 6,
    TarBzip2 = 7,
    TarXz = 8,
};

enum class Refusal : quint8 {
    None = 0,
    // Its container is none of the above.
    NotComicArchive = 1,
    // Its names cannot be read without a password.
    Encrypted = 2,
    // It breaks off, or its directory or an entry's data cannot be read.
    Damaged = 3,
    // More than kMaxEntries entries.
    TooManyEntries = 4,
    // Unpacking it needs more memory than a helper may have (a 7z or xz
    // dictionary of hundreds of MiB).
    OutOfMemory = 5,
};

// Entries an archive may hold; the scan stops past them. A ZIP's directory
// is read without its data: only its pages are counted, within a bound of
// its own.
constexpr int kMaxEntries = 20000;
constexpr int kMaxZipEntries = 200000;
constexpr int kMaxNameBytes = 65535;

// A page is bounded by what decoding it takes, never by how well it packs:
// it unpacks to at most kPageBytesPerPixel for each pixel its header
// declares, plus kPageSlackBytes for whatever else a picture file holds.
constexpr qint64 kPageBytesPerPixel = 16;
constexpr qint64 kPageSlackBytes = 4194304;
// The most bytes a page whose header tells pixels may hold (whose header
// tells no size: any, up to what any entry's answer may hold).
qint64 pageBytes(QSize pixels);

// A tar's header block at the head of bytes (at least 512 of them): a
// POSIX or GNU one by its magic, an old (V7) one, which has none, by its
// checksum.
bool isTarHeader(const QByteArray &head);

enum class Type : quint8 { File = 1, Folder = 2, Other = 3 };

struct Entry {
    // Its place in archive order, from 0.
    qint32 index = 0;
    Type type = Type::Other;
    bool encrypted = false;
    // The name is UTF-8 (else its bytes as stored, in an unknown encoding).
    bool utf8 = false;
    // Its declared size, -1 when not known.
    qint64 size = -1;
    // From the head of its bytes when asked; (-1, -1) when not known.
    QSize pixels{-1, -1};
    QByteArray name;
    // Its whole bytes, when they were asked for; bytesSent tells an empty one.
    bool bytesSent = false;
    QByteArray bytes;
};

struct Scan {
    Container container = Container::None;
    Refusal refusal = Refusal::None;
    // The archive's last entry is in this answer.
    bool done = false;
    QVector<Entry> entries;
};

// An entry's path as written: "\\" as "/", leading "./" dropped.
QString writtenPath(QString name);
// The same without empty parts: the name an entry is found by.
QString normalisedPath(const QString &name);

// The answer's bytes, as pieces to be sent one after another: the entries'
// own bytes are pieces of their own, shared rather than copied.
QByteArrayList pieces(const Scan &scan);
QByteArray write(const Scan &scan);
// False when the bytes are not an answer to part: entries out of order,
// not from part.first on, more than any archive may hold, names or bytes
// beyond their bounds, bytes of what is no plain readable file or that
// differ from the size declared. Given the answer's only reference, the
// last entry's bytes keep its memory instead of a copy.
bool read(QByteArray bytes, const DecodeWire::ArchivePart &part, Scan *scan);

}
