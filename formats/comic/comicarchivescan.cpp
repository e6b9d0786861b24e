// The one pass over a comic archive (RAR, 7z, tar or ZIP), read by a
// decoding helper: limits, ComicInfo.xml, the pages written into the book's
// image folder with their sizes, natural order.

#include "cbrparser.h"

#include "bookfilecheck.h"
#include "comicarchive.h"
#include "comicpages.h"
#include "imagedecode.h"
#include "logmanager.h"
#include "naturalorder.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

namespace {

// Every callback from the walk counts here, directories and other non-file entries included, so
// the 20001st entry of any kind stops the scan with the too-many-entries message.
const int MaxHeaders = 20000;
// A page whose header gave no width or height is dropped without a left-out line when it is at
// most this many bytes; a larger unsized page goes on to the large-page check and is written.
const qint64 KeepUnsizedAbove = 4194304;
// A page past this many bytes costs its bytes on disk: until one such page
// is seen to decode, each is decoded before it is written, and the archive
// is given up after this many that did not, rather than unpack the rest.
const qint64 LargePageBytes = 4194304;
// With a limit of 2, the second large page that fails to decode ends the walk, provided no large
// page has decoded before it.
const int MostLargeUndecoded = 2;

// How the page's bytes decode, read at a small size: Saved when they do.
ComicCoverOutcome pageDecodes(const QByteArray &bytes)
{
    // The 64 by 64 box keeps this test cheap. An image wins over every flag; after that,
    // unavailable is checked before refused, and refused before failed.
    ImageDecode::Options options;
    options.fit = ImageDecode::Fit::Box;
    options.box = QSize(64, 64);
    const ImageDecode::Result result = ImageDecode::decode(bytes, options);
    return !result.image.isNull() ? ComicCoverOutcome::Saved
        : result.unavailable      ? ComicCoverOutcome::Unavailable
        : result.refused          ? ComicCoverOutcome::Refused
        : result.failed           ? ComicCoverOutcome::Failed
                                  : ComicCoverOutcome::NotDecoded;
}

// Shares the "CbrParser" translation context, so these messages are looked up under the parser's
// name wherever they are built.
QString translated(const char *text)
{
    return QCoreApplication::translate("CbrParser", text);
}

// When there is no slash, lastIndexOf gives -1 and mid(0) keeps the whole name: "a/b/c.jpg" gives
// "c.jpg" and "c.jpg" stays "c.jpg".
QByteArray lastPart(const QByteArray &name)
{
    return name.mid(name.lastIndexOf('/') + 1);
}

// "__MACOSX/x.jpg" gives "__MACOSX"; a name with no slash is its own first part.
QByteArray firstPart(const QByteArray &name)
{
    const int slash = name.indexOf('/');
    return slash < 0 ? name : name.left(slash);
}

// A failed open, a short write or a failed flush closes and removes the file, so no partial page
// is left under its target name. On success the QFile destructor closes it.
bool writeWhole(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush())
        return true;
    file.close();
    file.remove();
    return false;
}

}

// The name is cut at its first NUL so no bytes after it reach the suffix. The suffix is
// lower-cased, so "Page.JPG" gives "jpeg", which matches the single "jpeg" in the suffix set.
QByteArray CbrParser::imageFormatKey(const QByteArray &name)
{
    const int nul = name.indexOf('\0');
    const QString text = QString::fromUtf8(nul < 0 ? name : name.left(nul));
    QByteArray key = QFileInfo(text).suffix().toLatin1().toLower();
    if (key == "jpg" || key == "jpe")
        key = "jpeg";
    return key;
}

// Newline-separated suffixes passed to the walk: "xml" lets ComicInfo.xml through. "jpg" and "jpe"
// are added because the image suffix set holds only "jpeg", the key those two are mapped to.
QByteArray CbrParser::askedSuffixes()
{
    QByteArray suffixes = "xml\njpg\njpe";
    for (const QByteArray &suffix : comicImageSuffixes())
        suffixes += '\n' + suffix;
    return suffixes;
}

// An archive refusal takes precedence over the decode status. Done yields an empty string, which
// the caller reads as no error. Unreadable and SizeRefused fall through to the damaged message.
QString CbrParser::refusalMessage(const QString &formatLabel, const ComicArchive::Walked &walked)
{
    switch (walked.refusal) {
    case ComicArchive::Refusal::NotComicArchive:
        return BookFileCheck::notComicArchive(formatLabel);
    case ComicArchive::Refusal::Encrypted:
        return encrypted(formatLabel);
    case ComicArchive::Refusal::TooManyEntries:
        return tooManyEntries(formatLabel);
    case ComicArchive::Refusal::OutOfMemory:
        return translated("%1 文件解压所需的内存过大，本机无法打开").arg(formatLabel);
    case ComicArchive::Refusal::Damaged:
        return BookFileCheck::damaged(formatLabel);
    case ComicArchive::Refusal::None:
        break;
    }
    switch (walked.status) {
    case DecodeService::Status::Done:
        return QString();
    // The walk reads no picture but a head: what it was refused for is
    // unpacking what comes before the pages.
    case DecodeService::Status::Refused:
        return translated("%1 文件中页面之前的数据过多，解压到页面所需的处理超出预算，无法导入").arg(formatLabel);
    case DecodeService::Status::Failed:
        return translated("%1 解码失败，无法导入").arg(formatLabel);
    case DecodeService::Status::Unavailable:
        return translated("%1 暂时无法读取，请稍后再试").arg(formatLabel);
    case DecodeService::Status::Unreadable:
    case DecodeService::Status::SizeRefused:
        break;
    }
    return BookFileCheck::damaged(formatLabel);
}

QString CbrParser::encrypted(const QString &formatLabel)
{
    return translated("%1 文件已加密，无法导入").arg(formatLabel);
}

QString CbrParser::tooManyEntries(const QString &formatLabel)
{
    return translated("%1 文件条目过多").arg(formatLabel);
}

QString CbrParser::tooManyPages(const QString &formatLabel)
{
    return translated("%1 图片数量过多").arg(formatLabel);
}

QString CbrParser::unpacksTooLarge(const QString &formatLabel)
{
    return translated("%1 文件解压后过大").arg(formatLabel);
}

// The walk calls the lambda once per entry and stops when it returns false. Each entry with a
// known image suffix takes the next candidate number before any filter runs, so kept pages can
// have gaps between their numbers.
bool CbrParser::scanArchive(const QString &formatLabel, const QString &filePath,
                            const QString &imagesDir, QByteArray &comicInfoXml,
                            QVector<CbrImageEntry> &entries, QString &error,
                            const std::function<void(const CbrImageEntry &)> &pageKept)
{
    QElapsedTimer timer;
    timer.start();
    QLOG_DEBUG() << "[CbrParser] scan start type=" << formatLabel << "path=" << filePath;

    const QSet<QByteArray> &suffixes = comicImageSuffixes();
    const QSet<QByteArray> &readable = readableImageFormats();
    int headers = 0;
    qint64 declaredTotal = 0;
    // Tracks how many bytes unsized pages may still use. Kept pages draw it down, so each later
    // unsized page is held to a smaller allowance.
    ComicPageBound bound;
    // A left-out entry has no file path, -1 for both sides and the flag set. It still takes its
    // place in the sorted order.
    const auto leaveOut = [&](const QByteArray &name, int candidate) {
        qWarning() << "[CbrParser] page too large for its picture, left out:" << name;
        entries.append(CbrImageEntry{name, QString(), -1, -1, candidate, true});
    };
    int ordinal = 0;
    bool largeDecodes = false;
    int largeUndecoded = 0;
    ComicCoverSearch largeSearch;
    bool haveComicInfo = false;
    entries.clear();
    error.clear();

    const ComicArchive::Walked walked = ComicArchive::walk(
        filePath, DecodeWire::kWithBytes | DecodeWire::kProbed, askedSuffixes(), [&](ComicArchive::Entry &entry) {
            if (++headers > MaxHeaders) {
                error = tooManyEntries(formatLabel);
                return false;
            }
            if (entry.type != ArchiveAnswers::Type::File)
                return true;
            const QByteArray name = ComicArchive::keptName(entry);
            // A negative declared size counts as zero.
            const qint64 size = qMax<qint64>(entry.size, 0);
            // Written as a subtraction so that declaredTotal + size cannot overflow. Every named
            // file counts, including ones that are later skipped.
            if (size > MaxComicUnpackedBytes - declaredTotal) {
                error = unpacksTooLarge(formatLabel);
                return false;
            }
            declaredTotal += size;
            if (name.isEmpty())
                return true;

            const QByteArray fileName = lastPart(name);
            if (qstricmp(fileName.constData(), "ComicInfo.xml") == 0) {
                // The first ComicInfo.xml found anywhere is taken, and any later one at the
                // archive root replaces it. A root-level document therefore beats nested ones, and
                // among root-level documents the last one with bytes wins.
                const bool qualifies = !haveComicInfo || !name.contains('/');
                if (qualifies && entry.bytesSent && size >= 1 && size <= MaxComicInfoBytes) {
                    comicInfoXml = entry.bytes;
                    haveComicInfo = true;
                }
                return true;
            }

            const QByteArray key = imageFormatKey(name);
            if (!suffixes.contains(key))
                return true;
            // Entries of one name are each a page of their own: names are
            // read in NFC, so two files whose names differ only in
            // normalisation come out under the same name.
            const int candidate = ordinal++;
            if (firstPart(name).toLower() == "__macosx" || fileName.startsWith('.') || !readable.contains(key)
                || size < 1 || entry.encrypted)
                return true;
            // Too large, or sent without its bytes: the page is listed as left out and never
            // written.
            if (size > MaxComicPageBytes || !entry.bytesSent) {
                leaveOut(name, candidate);
                return true;
            }
            // The header's size, once told, must justify the page's bytes.
            const QSize probed = entry.pixels;
            if (!bound.allows(probed, size)) {
                leaveOut(name, candidate);
                return true;
            }
            // Small unsized pages vanish without a left-out line.
            if ((probed.width() < 0 || probed.height() < 0) && size <= KeepUnsizedAbove)
                return true;
            // Once one large page has decoded, later large pages are written without this check.
            if (size > LargePageBytes && !largeDecodes) {
                const ComicCoverOutcome decoded = pageDecodes(entry.bytes);
                // No helper to ask is no verdict on the page.
                largeDecodes = decoded == ComicCoverOutcome::Saved || decoded == ComicCoverOutcome::Unavailable;
                // Every outcome is recorded so that the error reported when the walk is given up
                // reflects all of them.
                largeSearch.next(decoded);
                if (!largeDecodes && ++largeUndecoded >= MostLargeUndecoded) {
                    qWarning().noquote() << "[CbrParser] 大页面无法解码，不再解压:" << formatLabel << filePath
                                         << "pages=" << largeUndecoded;
                    error = largeSearch.failure(formatLabel);
                    return false;
                }
            }
            // The file is named by its candidate number padded to six digits: candidate 7 with key
            // "png" becomes "000007.png" in imagesDir.
            const QString target = imagesDir + QLatin1Char('/')
                + QStringLiteral("%1.%2").arg(candidate, 6, 10, QLatin1Char('0')).arg(QString::fromLatin1(key));
            if (!writeWhole(target, entry.bytes)) {
                error = translated("无法保存 %1 图片: %2").arg(formatLabel, QString::fromUtf8(name));
                return false;
            }
            // Freed at once so the archive's pages are not all held in memory together.
            entry.bytes.clear();
            bound.keep(probed, size);
            entries.append(CbrImageEntry{name, target, probed.width(), probed.height(), candidate});
            // Left-out entries are appended to the same list, so they count toward the page limit.
            // The check only runs after a page has been written.
            if (entries.size() > MaxComicPages) {
                error = tooManyPages(formatLabel);
                return false;
            }
            // The callback is called only for pages written to disk, never for left-out ones.
            if (pageKept)
                pageKept(entries.last());
            return true;
        });
    // An error set inside the callback is kept; the walk's own refusal or status is only consulted
    // when there is none.
    if (error.isEmpty())
        error = refusalMessage(formatLabel, walked);
    // Pictures that cannot be read without a password are no damage.
    if (error.isEmpty() && walked.encryptedPictures && entries.isEmpty())
        error = encrypted(formatLabel);
    if (!error.isEmpty()) {
        qWarning().noquote() << "[CbrParser] 归档读取失败:" << formatLabel << filePath << error;
        return false;
    }
    QLOG_DEBUG() << "[CbrParser] scan complete before sort entries=" << entries.size()
                 << "archiveEntries=" << headers << "totalUncompressedBytes=" << declaredTotal
                 << "elapsedMs=" << timer.elapsed();
    // Natural order of the names read as UTF-8 up to their first NUL, with the raw bytes breaking
    // ties.
    NaturalOrder().sort(
        entries,
        [](const CbrImageEntry &entry) {
            const int nul = entry.name.indexOf('\0');
            return QString::fromUtf8(nul < 0 ? entry.name : entry.name.left(nul));
        },
        [](const CbrImageEntry &entry) { return entry.name; });
    QLOG_DEBUG() << "[CbrParser] scan sorted entries=" << entries.size() << "elapsedMs=" << timer.elapsed();
    return true;
}
