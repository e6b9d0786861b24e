/*
 * Opens an EPUB's ZIP once and indexes each entry's directory position and compression method
 * under its raw UTF-8 name, so that a later read jumps straight to the entry. readEntry and
 * readText go through readCurrentZipEntry, which reads one entry whole and checked under a byte
 * limit and reports why it gave nothing. The free functions turn the hrefs inside book documents
 * into archive paths and anchors.
 */
#include "epubarchive.h"

#include "xmltext.h"
#include "zipfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <limits>

EpubArchive::EpubArchive(const QString &filePath)
{
    const QByteArray path = QFile::encodeName(filePath);
    m_zip = openZipFile(path.constData());
    if (!m_zip)
        return;
    for (int rc = unzGoToFirstFile(m_zip); rc == UNZ_OK; rc = unzGoToNextFile(m_zip)) {
        unz_file_info64 info;
        char name[4096];
        if (unzGetCurrentFileInfo64(m_zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0)
            != UNZ_OK)
            continue;
        // The name buffer holds 4096 bytes, so a longer name is cut to 4095 bytes, which keeps the
        // QByteArray inside the buffer.
        const QByteArray raw(name, int(qMin<uLong>(info.size_filename, sizeof(name) - 1)));
        unz64_file_pos position;
        if (unzGetFilePos64(m_zip, &position) != UNZ_OK)
            continue;
        // Every entry is listed here, duplicates included, while the position and method hashes
        // below keep only the first.
        m_names.append(QString::fromUtf8(raw));
        // The first of two equal names wins, as a central-directory walk finds it.
        if (!m_positions.contains(raw)) {
            m_positions.insert(raw, position);
            m_methods.insert(raw, int(info.compression_method));
        }
    }
}

EpubArchive::~EpubArchive()
{
    if (m_zip)
        unzClose(m_zip);
}

bool EpubArchive::contains(const QString &entryPath) const
{
    // The lookup compares exact UTF-8 bytes, so the path must match the stored name in case and
    // normalisation.
    return m_positions.contains(entryPath.toUtf8());
}

int EpubArchive::compressionMethod(const QString &entryPath) const
{
    return m_methods.value(entryPath.toUtf8(), -1);
}

bool isReadableZipMethod(int method)
{
    return method == 0 || method == Z_DEFLATED;
}

QString zipMethodName(int method)
{
    // The methods of the ZIP format's own list that tools write.
    static const QHash<int, QString> names{
        {0, QStringLiteral("stored")}, {1, QStringLiteral("Shrink")}, {6, QStringLiteral("Implode")},
        {8, QStringLiteral("deflate")}, {9, QStringLiteral("Deflate64")}, {12, QStringLiteral("bzip2")},
        {14, QStringLiteral("LZMA")}, {93, QStringLiteral("Zstandard")}, {95, QStringLiteral("XZ")},
        {98, QStringLiteral("PPMd")}, {99, QStringLiteral("AES 加密")}};
    const auto name = names.constFind(method);
    // A method missing from the table is named by its number, so method 20 gives "ZIP 20".
    return name != names.cend() ? name.value() : QStringLiteral("ZIP %1").arg(method);
}

QByteArray EpubArchive::readEntry(const QString &entryPath)
{
    if (!m_zip)
        return QByteArray();
    const auto it = m_positions.constFind(entryPath.toUtf8());
    if (it == m_positions.constEnd())
        return QByteArray();
    // This is a copy, because unzGoToFilePos64 takes a non-const pointer.
    unz64_file_pos position = it.value();
    if (unzGoToFilePos64(m_zip, &position) != UNZ_OK)
        return QByteArray();
    return readCurrentZipEntry(m_zip, MaxEntrySize);
}

QByteArray readCurrentZipEntry(unzFile zip, qint64 maxBytes, ZipEntryStatus *status)
{
    ZipEntryStatus ignored;
    ZipEntryStatus &result = status ? *status : ignored;
    // Any early return that sets no other status reports Damaged.
    result = ZipEntryStatus::Damaged;
    unz_file_info64 info;
    if (!zip || unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return QByteArray();
    if (!isReadableZipMethod(int(info.compression_method))) {
        result = ZipEntryStatus::Unsupported;
        return QByteArray();
    }
    // A QByteArray holds at most 2 GiB whatever the caller allows.
    const qint64 limit = qMin<qint64>(maxBytes, std::numeric_limits<int>::max() - 64);
    // The empty case is checked before the limit, so a zero-byte entry reports Empty even when the
    // limit is 0.
    if (info.uncompressed_size == 0) {
        result = ZipEntryStatus::Empty;
        return QByteArray();
    }
    // With qMax, a negative maxBytes acts as 0 and refuses every entry that is not empty.
    if (info.uncompressed_size > ZPOS64_T(qMax<qint64>(limit, 0))) {
        result = ZipEntryStatus::TooLarge;
        return QByteArray();
    }
    if (unzOpenCurrentFile(zip) != UNZ_OK)
        return QByteArray();
    QByteArray bytes(int(info.uncompressed_size), Qt::Uninitialized);
    int total = 0;
    while (total < bytes.size()) {
        // A short or failed read leaves total below the size, and the check after the close turns
        // that into an empty result.
        const int read = unzReadCurrentFile(zip, bytes.data() + total, unsigned(bytes.size() - total));
        if (read <= 0)
            break;
        total += read;
    }
    // Closing after the declared size was read checks the CRC: sizes that lie
    // leave a cut text behind otherwise.
    if (unzCloseCurrentFile(zip) != UNZ_OK || total != bytes.size())
        return QByteArray();
    result = ZipEntryStatus::Ok;
    return bytes;
}

QString EpubArchive::readText(const QString &entryPath)
{
    const QByteArray bytes = readEntry(entryPath);
    if (bytes.isEmpty())
        return QString();
    return decodeXmlBytes(bytes);
}

QString resolveEpubHref(const QString &href, const QString &basePath)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    QString path = href;
    // The fragment is cut first, so a "?" inside it is never taken for a query: "a.xhtml#x?y"
    // gives "a.xhtml".
    const int hash = path.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        path.truncate(hash);
    const int query = path.indexOf(QLatin1Char('?'));
    if (query >= 0)
        path.truncate(query);
    // A link into the base document itself, or out of the book.
    if (path.isEmpty() || scheme.match(path).hasMatch())
        return QString();
    // Conforming packages write "Chapter%201.xhtml" for "Chapter 1.xhtml".
    path = QUrl::fromPercentEncoding(path.toUtf8());
    // A root-relative href loses its single leading slash and is not cleaned.
    if (path.startsWith(QLatin1Char('/')))
        return path.mid(1);
    const QString dir = QFileInfo(basePath).path();
    // For a base path at the archive root, QFileInfo gives ".", and the path is returned without
    // cleaning. For example, "../Text/ch%201.xhtml" from "OEBPS/Text/a.xhtml" becomes
    // "OEBPS/Text/ch 1.xhtml".
    if (dir.isEmpty() || dir == QLatin1String("."))
        return path;
    return QDir::cleanPath(dir + QLatin1Char('/') + path);
}

QString epubHrefAnchor(const QString &href)
{
    const int hash = href.indexOf(QLatin1Char('#'));
    if (hash < 0)
        return QString();
    // Everything after the first "#" is kept, later "#" included. For example, "ch.xhtml#a%20b"
    // gives "a b".
    return QUrl::fromPercentEncoding(href.mid(hash + 1).toUtf8());
}
