/*
 * Imports comics packed as RAR, 7z or tar archives. parseBookInfo scans the archive, extracting
 * the kept pages into a uniquely named staged images folder, and saves a cover from the first page
 * that decodes. parseChapters describes the whole book as one chapter over that folder.
 * parseUnified stores one paragraph per page. beginImport and finishImport hold a transaction in a
 * member, and parseUnified opens its own transaction only when none is open. entries, imagesDir
 * and the stage carry over from parseBookInfo into the later calls, so parseBookInfo must run
 * first.
 */
#include "cbrparser.h"

#include "chapterinfo.h"
#include "comicinfo.h"
#include "comicpages.h"
#include "databaseconnection.h"
#include "decodeservice.h"
#include "keys.h"
#include "logmanager.h"
#include "novelinfo.h"
#include "paragraph.h"
#include "parserregistry.h"
#include "paths.h"
#include "transaction.h"
#include "unifiedchunkdao.h"
#include "unifiedparagraphdao.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace {

// All three suffixes build the same parser. The label shown in messages comes from the file's
// suffix in parseBookInfo, not from the factory.
const ParserRegistration cbrRegistration("cbr", &CbrParser::createCbr);
const ParserRegistration cb7Registration("cb7", &CbrParser::createCb7);
const ParserRegistration cbtRegistration("cbt", &CbrParser::createCbt);

QString translated(const char *text)
{
    return QCoreApplication::translate("CbrParser", text);
}

}

IFormatParser *CbrParser::createCbr()
{
    return new CbrParser;
}

IFormatParser *CbrParser::createCb7()
{
    return new CbrParser;
}

IFormatParser *CbrParser::createCbt()
{
    return new CbrParser;
}

CbrParser::~CbrParser()
{
    // An unfinished import's level rolls back; the stage drops its files.
    if (transactionOpen)
        transaction->rollback();
}

ParseResult CbrParser::parseBookInfo(const QString &filePath)
{
    // Drops any stage left by an earlier file, so that a parser used again starts from nothing,
    // like the members cleared below.
    m_stage.abandon();
    const QFileInfo file(filePath);
    archivePath = file.absoluteFilePath();
    // The label is the upper-cased suffix: "book.cb7" gives "CB7". It is used in every message and
    // in the book's file type.
    formatLabel = file.suffix().toUpper();
    comicInfoXml.clear();
    entries.clear();

    bookId = bookIdForPath(filePath);
    const QString dataDir = Paths::bookDataDir(bookId);
    // The stage fails to begin either because another import holds this book or because its data
    // directory cannot be made, and each case gets its own message.
    if (!m_stage.begin(bookId)) {
        return ParseResult::failed(m_stage.heldElsewhere() ? translated("%1 正在导入").arg(formatLabel)
                                                              : translated("无法创建 %1 数据目录").arg(formatLabel));
    }

    // A new uuid-named folder per import means a re-import writes its pages apart from the folder
    // the stored book reads. The staged path is where the files are written until the stage swaps
    // in.
    imagesDir = dataDir + QLatin1String(BookFolderStage::ArchivePagesPrefix)
                + QUuid::createUuid().toString(QUuid::WithoutBraces);
    stagedImagesDir = m_stage.staged(imagesDir);
    if (!QDir().mkpath(stagedImagesDir)) {
        m_stage.abandon();
        return ParseResult::failed(translated("无法创建 %1 图片目录").arg(formatLabel));
    }

    // The cover is decoded and encoded while the rest of the archive is
    // extracted: on the page ComicInfo.xml names, when it comes first,
    // otherwise on the first page kept. Used only if it is the page chosen
    // below once the order is known.
    const QString coverPath = stagedImagesDir + QStringLiteral("/cover.png");
    std::unique_ptr<ComicCoverJob> coverJob;
    bool frontCoverKnown = false;
    int frontCover = -1;
    // Starts at most one speculative cover job. The front cover index is read once, and only if
    // ComicInfo.xml was captured before this page. With no index (-1), the first kept page gets
    // the job. So if ComicInfo.xml comes after the pages, the job runs on the first page and may
    // go unused.
    const auto pageKept = [&](const CbrImageEntry &entry) {
        if (coverJob)
            return;
        if (!frontCoverKnown && !comicInfoXml.isEmpty()) {
            frontCoverKnown = true;
            frontCover = parseComicInfo(comicInfoXml).frontCoverIndex;
        }
        if (frontCover < 0 || entry.ordinal == frontCover)
            coverJob.reset(new ComicCoverJob(entry.filePath, coverPath));
    };

    QString error;
    const bool scanned = scanArchive(formatLabel, filePath, stagedImagesDir, comicInfoXml, entries, error, pageKept);
    // Nothing may still be writing into the folder should it go below.
    const ComicCoverOutcome speculated = coverJob ? coverJob->outcome() : ComicCoverOutcome::NotDecoded;
    if (!scanned) {
        m_stage.abandon();
        return ParseResult::failed(error);
    }
    // The scan succeeded but kept no page.
    if (entries.isEmpty()) {
        m_stage.abandon();
        return ParseResult::failed(translated("%1 中没有支持的图片").arg(formatLabel));
    }

    // ComicInfo is parsed again from the complete XML, whatever its place in the archive.
    const ComicInfo info = parseComicInfo(comicInfoXml);
    // Left-out pages have no file and so are never decoded. The page the speculative job ran on
    // returns that job's outcome. Any other page is decoded and saved now.
    const auto saveCover = [&](const CbrImageEntry &entry) {
        if (entry.leftOut)
            return ComicCoverOutcome::NotDecoded;
        if (coverJob && coverJob->pagePath() == entry.filePath)
            return speculated;
        return saveComicCover(entry.filePath, coverPath);
    };
    ComicCoverSearch search;
    ComicCoverOutcome cover = ComicCoverOutcome::NotDecoded;
    bool searching = true;
    // The named front cover is tried first. If no entry has that ordinal, this loop tries nothing
    // and the search starts at the first page.
    if (info.frontCoverIndex >= 0) {
        for (const CbrImageEntry &entry : qAsConst(entries)) {
            if (entry.ordinal == info.frontCoverIndex) {
                cover = saveCover(entry);
                searching = search.next(cover);
                break;
            }
        }
    }
    // The front cover, already tried above, is not decoded a second time.
    for (int i = 0; searching && i < entries.size(); ++i) {
        if (info.frontCoverIndex >= 0 && entries.at(i).ordinal == info.frontCoverIndex)
            continue;
        cover = saveCover(entries.at(i));
        searching = search.next(cover);
    }
    // Only Saved counts. Any other final outcome abandons the stage, which drops the extracted
    // pages as well.
    if (cover != ComicCoverOutcome::Saved) {
        m_stage.abandon();
        return ParseResult::failed(search.failure(formatLabel));
    }

    NovelInfo *novel = newComicNovel(filePath, formatLabel, info);
    // The novel stores the cover's final path, which is valid once the stage swaps in.
    novel->setCoverPath(m_stage.final(coverPath));
    return ParseResult::ofNovel(novel);
}

ParseResult CbrParser::parseChapters(const QString &filePath, NovelInfo *novel)
{
    Q_UNUSED(filePath);
    if (!novel || entries.isEmpty())
        return ParseResult::failed(translated("%1 书籍信息为空").arg(formatLabel));
    // The staged folder must still exist; an abandoned stage fails here.
    if (imagesDir.isEmpty() || !QFileInfo(stagedImagesDir).isDir())
        return ParseResult::failed(translated("%1 图片目录不存在").arg(formatLabel));
    // One chapter covers the book. Its source is the final images folder, and it carries the
    // number of entries.
    return ParseResult::ofChapters(
        {newWholeBookChapter(*novel, QStringLiteral("_archive_0"), imagesDir, entries.size())});
}

bool CbrParser::parseUnified(const QVector<ChapterInfo *> &chapters, const QString &novelId,
                             UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao)
{
    // Exactly one chapter is expected: the one parseChapters made.
    if (!paragraphDao || !chunkDao || chapters.size() != 1 || !chapters.first() || imagesDir.isEmpty()
        || entries.isEmpty())
        return false;
    ChapterInfo *chapter = chapters.first();
    QLOG_DEBUG() << "[CbrParser] parseUnified start images=" << imagesDir << "entries=" << entries.size();

    QVector<Paragraph> paragraphs;
    paragraphs.reserve(entries.size());
    // A left-out entry becomes a placeholder named by its archive path. Every other entry points
    // at the final path of its extracted file and carries its probed size, which may be -1 when
    // unknown.
    for (const CbrImageEntry &entry : qAsConst(entries))
        paragraphs.append(entry.leftOut ? comicLeftOutPage(QString::fromUtf8(entry.name))
                                        : comicPageParagraph(m_stage.final(entry.filePath),
                                                             QSize(entry.width, entry.height)));
    const qint64 progressTotal = finishWholeBookPages(paragraphs, chapter);

    QSqlDatabase db = DatabaseConnection::database();
    std::unique_ptr<Transaction> own;
    // When beginImport opened a transaction, these writes join it and commit in finishImport.
    // Otherwise a local transaction is opened here and committed below.
    if (!transactionOpen) {
        own.reset(new Transaction(db));
        if (!own->isActive())
            return false;
    }

    if (!replaceStoredPages(novelId, *chapter, paragraphs, paragraphDao, chunkDao))
        return false;
    if (own && !own->commit())
        return false;
    QLOG_DEBUG() << "[CbrParser] parseUnified done novelId=" << novelId << "paragraphs=" << paragraphs.size()
                 << "progressTotal=" << progressTotal;
    return true;
}

void CbrParser::startHelper()
{
    // Readies the decode helper of the archive-scan kind.
    DecodeService::prepare(DecodeWire::Kind::ArchiveScan);
}

bool CbrParser::beginImport()
{
    // A second call keeps the transaction that is already open.
    if (transactionOpen)
        return true;
    transaction.reset(new Transaction(DatabaseConnection::database()));
    transactionOpen = transaction->isActive();
    // On a failed start the object is dropped, so transactionOpen and transaction agree.
    if (!transactionOpen)
        transaction.reset();
    return transactionOpen;
}

bool CbrParser::finishImport(bool success)
{
    // With no open transaction, ok stays true and only success decides whether the stage is
    // abandoned. A failed commit or rollback also abandons the stage.
    bool ok = true;
    if (transactionOpen) {
        // The flag is cleared before committing or rolling back, so the destructor never rolls
        // back a transaction already finished here.
        transactionOpen = false;
        ok = success ? transaction->commit() : transaction->rollback();
        transaction.reset();
    }
    // The stage swaps in once the caller's transaction has committed.
    if (!success || !ok)
        m_stage.abandon();
    return ok;
}
