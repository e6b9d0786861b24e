#include "cbzparser.h"

#include "bookfilecheck.h"
#include "bookidentity.h"
#include "cbrparser.h"
#include "comicarchive.h"
#include "decodeservice.h"
#include "chapterinfo.h"
#include "comicpages.h"
#include "databaseconnection.h"
#include "keys.h"
#include "naturalorder.h"
#include "novelinfo.h"
#include "paragraph.h"
#include "parserregistry.h"
#include "paths.h"
#include "transaction.h"
#include "unifiedchunkdao.h"
#include "unifiedparagraphdao.h"

#include <QDebug>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QSaveFile>


namespace {

const ParserRegistration registration("cbz", &CbzParser::create);

// Files are copied in blocks of 256 KiB.
constexpr int CopyBlockBytes = 262144;

QString translated(const char *text)
{
    return QCoreApplication::translate("CbzParser", text);
}

ParseResult failure(const char *message)
{
    return ParseResult::failed(translated(message));
}

// The result of one walk: the image pages in archive order, and the ComicInfo.xml bytes if any
// were captured.
struct Scan
{
    QVector<CbzPageEntry> pages;
    QByteArray comicInfo;
    bool comicInfoTopLevel = false;
    bool found = false;
    // Why it could not be read; empty when it could.
    QString error;
};

// One pass over the central directory, read by a helper with the sizes of
// the pictures from their heads.
Scan scanEntries(const QString &path, const QString &formatLabel)
{
    Scan scan;
    QSet<QByteArray> seen;
    // Maps an entry name to its index in firsts. A repeated name takes the size and picture of its
    // first occurrence, and seen keeps it from becoming a second page.
    QHash<QByteArray, int> firstOfName;
    // Each entry's size and picture, the first of each name.
    QVector<QPair<quint64, QSize>> firsts;
    quint64 total = 0;
    int ordinal = 0;
    // The bound passed: too many pages, or too many bytes.
    QString overBounds;
    const ComicArchive::Walked walked = ComicArchive::walk(
        path, DecodeWire::kProbed, "!xml\n" + CbrParser::askedSuffixes(), [&](ComicArchive::Entry &found) {
            // Entries with an empty or overlong name are passed over, and the walk continues.
            if (found.name.isEmpty() || found.name.size() > CbzParser::MaxNameBytes)
                return true;
            CbzPageEntry entry;
            entry.rawName = found.name;
            // A negative reported size counts as 0, so such an entry is then skipped as empty.
            const quint64 size = quint64(qMax<qint64>(found.size, 0));
            auto first = firstOfName.find(entry.rawName);
            if (first == firstOfName.end()) {
                first = firstOfName.insert(entry.rawName, firsts.size());
                firsts.append(qMakePair(size, found.pixels));
            }
            entry.size = firsts.at(first.value()).first;
            entry.pixels = firsts.at(first.value()).second;
            entry.displayName = ComicArchive::displayName(found);
            // Ordinals number every entry with a comic image suffix, including encrypted, empty
            // and repeated ones. So an ordinal is a position in the archive, not an index among
            // kept pages.
            if (comicImageSuffixes().contains(CbzParser::imageFormatKey(entry.rawName, entry.displayName)))
                entry.ordinal = ordinal++;
            // Encrypted and empty entries are skipped after taking their ordinal.
            if (found.encrypted || size < 1)
                return true;
            const bool image = CbzParser::isImageEntry(entry.rawName, entry.displayName) && !seen.contains(entry.rawName);
            // Pages stay in the copy, read when shown; their pictures bound
            // them further once their headers are read.
            entry.leftOut = size > CbzParser::MaxPageBytes;
            // A left-out page still counts toward MaxPages, but it adds nothing to total.
            if (image && entry.leftOut)
                qWarning() << "[CbzParser] page too large, left out:" << entry.displayName;
            if (image) {
                // Returning false ends the walk. The page count is tested first, so when both
                // bounds are passed the message names too many pages.
                if (scan.pages.size() >= CbzParser::MaxPages || total + size > CbzParser::MaxTotalPageBytes) {
                    overBounds = scan.pages.size() >= CbzParser::MaxPages ? CbrParser::tooManyPages(formatLabel)
                                                                          : CbrParser::unpacksTooLarge(formatLabel);
                    return false;
                }
                seen.insert(entry.rawName);
                total += entry.leftOut ? 0 : size;
                scan.pages.append(entry);
                return true;
            }
            // A ComicInfo candidate must not be left out, must fit MaxComicInfoBytes, must have
            // had its bytes sent, and must have the file name ComicInfo.xml in any case.
            if (entry.leftOut || size > CbzParser::MaxComicInfoBytes || !found.bytesSent
                || QFileInfo(entry.displayName).fileName().compare(QLatin1String("ComicInfo.xml"), Qt::CaseInsensitive)
                    != 0)
                return true;
            // The last top-level one, else the first nested one.
            const bool topLevel = !ArchiveAnswers::writtenPath(entry.displayName).contains(QLatin1Char('/'));
            // A nested file is kept only while nothing has been found. Any top-level file replaces
            // what was found, so a later top-level file wins over an earlier one.
            if (!scan.found || topLevel) {
                scan.comicInfo = found.bytes;
                scan.comicInfoTopLevel = topLevel;
                scan.found = true;
            }
            return true;
        });
    // Logs a failed walk, but the error is chosen after the walk.
    if (walked.status != DecodeService::Status::Done || walked.refusal != ComicArchive::Refusal::None)
        qWarning().noquote() << "[CbzParser] 归档读取失败:" << path << "status=" << int(walked.status)
                             << "refusal=" << int(walked.refusal) << "entries=" << walked.entries;
    // Another container the helper found names the suffix that imports it;
    // a compressed file that unpacks to no tar is told as such.
    if (walked.container != ComicArchive::Container::Zip && walked.container != ComicArchive::Container::None)
        scan.error = BookFileCheck::wrongComicContainer(formatLabel, walked.container,
                                                        walked.refusal != ComicArchive::Refusal::NotComicArchive);
    else if (!overBounds.isEmpty())
        scan.error = overBounds;
    else if (walked.refusal == ComicArchive::Refusal::None && walked.status == DecodeService::Status::Done
             && scan.pages.isEmpty() && walked.encryptedPictures)
        scan.error = CbrParser::encrypted(formatLabel);
    else if (walked.refusal == ComicArchive::Refusal::Damaged || walked.status == DecodeService::Status::Unreadable)
        scan.error = translated("无法打开 CBZ 文件");
    else
        scan.error = CbrParser::refusalMessage(formatLabel, walked);
    // The first matching case sets the error: another container, a passed bound, only encrypted
    // pictures, damage or unreadability, and otherwise refusalMessage, which is empty when the
    // walk did not end without its pages. So parseBookInfo goes on only when that last case gives
    // an empty message.
    return scan;
}

// The first pages that decode, the front cover first.
ComicCoverSearch chooseCover(const QString &path, const QVector<CbzPageEntry> &pages, int frontCoverIndex,
                             QImage *cover)
{
    ComicCoverSearch search;
    // The raw name goes in as base64, so any bytes of an entry name survive in the source path.
    const QString prefix = QStringLiteral("zipraw://") + path + QStringLiteral("::");
    const auto decode = [&](const CbzPageEntry &page) {
        if (page.leftOut)
            return ComicCoverOutcome::NotDecoded;
        return decodeComicCoverPage(prefix + QString::fromLatin1(page.rawName.toBase64()), page.pixels,
                                    qint64(page.size), cover);
    };
    // When search.next says to stop after the front cover, the search ends without trying any
    // other page.
    if (frontCoverIndex >= 0) {
        for (const CbzPageEntry &page : pages) {
            if (page.ordinal == frontCoverIndex) {
                if (!search.next(decode(page)))
                    return search;
                break;
            }
        }
    }
    // The front cover, already tried above, is not decoded a second time.
    for (const CbzPageEntry &page : pages) {
        if (frontCoverIndex >= 0 && page.ordinal == frontCoverIndex)
            continue;
        if (!search.next(decode(page)))
            break;
    }
    return search;
}

} // namespace

CbzParser::CbzParser()
    : formatLabel(QStringLiteral("CBZ"))
{
}

IFormatParser *CbzParser::create()
{
    return new CbzParser;
}

QByteArray CbzParser::imageFormatKey(const QByteArray &rawName, const QString &displayName)
{
    // The suffix comes from the display name; failing that, from the raw name after its last dot.
    // For example, "P01.JPG" gives "jpg", which becomes "jpeg".
    QByteArray key = QFileInfo(displayName).suffix().toLatin1().toLower();
    if (key.isEmpty()) {
        QByteArray path = rawName;
        path.replace('\\', '/');
        const int dot = path.lastIndexOf('.');
        if (dot >= 0)
            key = path.mid(dot + 1).toLower();
    }
    if (key == "jpg" || key == "jpe")
        key = "jpeg";
    return key;
}

bool CbzParser::isImageEntry(const QByteArray &rawName, const QString &displayName)
{
    QByteArray path = rawName;
    path.replace('\\', '/');
    const QList<QByteArray> parts = path.split('/');
    if (parts.isEmpty())
        return false;
    // Skips everything under a top-level __MACOSX folder, in any case, and any entry whose last
    // name part starts with a dot, such as "__MACOSX/._p1.jpg" or "pics/.thumb.png".
    if (parts.first().toLower() == "__macosx" || parts.last().startsWith('.'))
        return false;
    // Pages are the readable image formats, while ordinals use comicImageSuffixes; the two sets
    // are tested apart.
    return readableImageFormats().contains(imageFormatKey(rawName, displayName));
}

void CbzParser::naturalSort(QVector<CbzPageEntry> &entries)
{
    // Sorts by display name, with the raw name as the second key.
    NaturalOrder().sort(
        entries, [](const CbzPageEntry &entry) { return entry.displayName; },
        [](const CbzPageEntry &entry) { return entry.rawName; });
}

bool CbzParser::copyBookFile(const QString &source, const QString &target)
{
    // Copying a file onto itself does nothing and succeeds.
    if (QFileInfo(source).absoluteFilePath() == QFileInfo(target).absoluteFilePath())
        return true;
    QFile in(source);
    QSaveFile out(target);
    // QSaveFile writes to a temporary file and replaces the target only on commit. The fallback
    // writes the target directly where no temporary file can be made.
    out.setDirectWriteFallback(true);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(CopyBlockBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 read = in.read(block.data(), block.size());
        if (read < 0)
            return false;
        // End of file: the copy takes effect only here. Any earlier return leaves the QSaveFile
        // uncommitted, so its writing is discarded.
        if (read == 0)
            return out.commit();
        if (out.write(block.constData(), read) != read)
            return false;
    }
}

void CbzParser::startHelper()
{
    DecodeService::prepare(DecodeWire::Kind::ArchiveScan);
}

ParseResult CbzParser::parseBookInfo(const QString &filePath)
{
    const QFileInfo file(filePath);
    if (!file.exists() || !file.isFile())
        return failure("无法打开 CBZ 文件");

    // The file's identity at scan time lets parseChapters tell whether the file changed before it
    // was copied.
    scannedIdentity = BookIdentity::ofPath(filePath);
    Scan scan = scanEntries(filePath, formatLabel);
    if (!scan.error.isEmpty())
        return ParseResult::failed(scan.error);
    naturalSort(scan.pages);
    if (scan.pages.isEmpty())
        return failure("CBZ 中没有支持的图片");

    const ComicInfo info = scan.found ? parseComicInfo(scan.comicInfo) : ComicInfo();
    QImage cover;
    const ComicCoverSearch search = chooseCover(filePath, scan.pages, info.frontCoverIndex, &cover);
    // Without a decoded cover the import fails, with the reason the search gives.
    if (cover.isNull())
        return ParseResult::failed(search.failure(formatLabel));

    // The stage begins only after the scan and cover succeed, so the earlier failures leave no
    // folder.
    if (!m_stage.begin(bookIdForPath(filePath)))
        return failure("无法创建 CBZ 数据目录");

    NovelInfo *novel = newComicNovel(filePath, formatLabel, info);

    // The cover is written under its staged name, while the novel records the final name. If
    // saving fails, the book has no cover path but the import goes on.
    const QString coverPath = m_stage.dataDir() + QStringLiteral("cover.png");
    if (cover.save(m_stage.staged(coverPath), "PNG", ComicCoverPngQuality))
        novel->setCoverPath(coverPath);

    // Moves the sorted pages into the member without copying.
    pages.swap(scan.pages);

    return ParseResult::ofNovel(novel);
}

ParseResult CbzParser::parseChapters(const QString &filePath, NovelInfo *novel)
{
    if (!novel || pages.isEmpty())
        return failure("CBZ 书籍信息为空");
    // The final path of the copy inside the book's data folder; paragraphs name this path.
    zipPath = QDir(novel->dataDir()).absoluteFilePath(QStringLiteral("book.cbz"));
    // The scan's sizes are trusted only if an identity was taken and the file still has it.
    sizesHold = !scannedIdentity.isEmpty() && BookIdentity::ofPath(filePath) == scannedIdentity;
    // The copy the library reads stays until this import commits; importing
    // that copy itself stages a copy of it too.
    m_stagedCopy = m_stage.staged(zipPath);
    // On failure zipPath is cleared, so parseUnified then refuses.
    if (!copyBookFile(filePath, m_stagedCopy)) {
        QFile::remove(m_stagedCopy);
        m_stagedCopy.clear();
        zipPath.clear();
        return failure("无法保存 CBZ 文件副本");
    }
    return ParseResult::ofChapters({newWholeBookChapter(*novel, QStringLiteral("_cbz_0"), zipPath, pages.size())});
}

bool CbzParser::parseUnified(const QVector<ChapterInfo *> &chapters, const QString &novelId,
                             UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao)
{
    if (!paragraphDao || !chunkDao || chapters.size() != 1 || !chapters.first() || zipPath.isEmpty()
        || pages.isEmpty())
        return false;
    ChapterInfo *chapter = chapters.first();

    // The scan's sizes serve unless the file changed after it: then they
    // come from the staged copy, byte for byte the archive the ids name.
    QHash<QByteArray, CbzPageEntry> copied;
    // A fresh scan of the staged copy, keyed by raw name. Pages missing from it get no size.
    if (!sizesHold) {
        Scan scan = scanEntries(m_stagedCopy, formatLabel);
        for (const CbzPageEntry &page : qAsConst(scan.pages))
            copied.insert(page.rawName, page);
    }
    const QString prefix = QStringLiteral("zipraw://") + zipPath + QStringLiteral("::");
    QVector<Paragraph> paragraphs;
    paragraphs.reserve(pages.size());
    ComicPageBound bound;
    for (const CbzPageEntry &scanned : qAsConst(pages)) {
        CbzPageEntry page = scanned;
        bool known = true;
        if (!sizesHold) {
            const auto found = copied.constFind(page.rawName);
            known = found != copied.constEnd();
            if (known) {
                page.size = found->size;
                page.pixels = found->pixels;
            }
        }
        // Left-out pages and pages not found in the copy get (-1, -1).
        const QSize size = known && !page.leftOut ? page.pixels : QSize(-1, -1);
        // The page is read whole each time it is shown: its header must justify its bytes.
        const qint64 bytes = qint64(qMin<quint64>(page.size, quint64(MaxComicUnpackedBytes)));
        // bound judges each page by its picture size against its bytes, counting the pages already
        // kept through keep. A page it refuses becomes a placeholder.
        if (page.leftOut || !bound.allows(size, bytes)) {
            if (!page.leftOut)
                qWarning() << "[CbzParser] page too large for its picture, left out:" << page.displayName;
            paragraphs.append(comicLeftOutPage(page.displayName));
            continue;
        }
        bound.keep(size, bytes);
        paragraphs.append(comicPageParagraph(prefix + QString::fromLatin1(page.rawName.toBase64()), size));
    }

    finishWholeBookPages(paragraphs, chapter);

    // Nested in the import's transaction: kept only if the whole import commits.
    Transaction transaction(DatabaseConnection::database());
    // A transaction that fails to start stores nothing.
    if (!transaction.isActive())
        return false;
    if (!replaceStoredPages(novelId, *chapter, paragraphs, paragraphDao, chunkDao)) {
        transaction.rollback();
        return false;
    }
    return transaction.commit();
}

bool CbzParser::finishImport(bool success)
{
    // On success the stage stays for the caller to swap in after its commit. The staged copy's
    // path is forgotten either way, and the call always reports true.
    if (!success)
        m_stage.abandon();
    m_stagedCopy.clear();
    return true;
}
