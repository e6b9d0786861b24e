/*
 * Registers the EPUB format and drives an import through a stage. parseBookInfo begins the stage
 * for the book and has EpubNovelParser write into its folder. parseChapters builds the chapter
 * list into the same folder and renames paths to their post-commit form. parseUnified stores
 * paragraphs, and finishImport abandons the stage on failure. parseChapters reads stageDir, so it
 * relies on parseBookInfo having begun the stage.
 */
#include "epubparser.h"

#include "zipimageloader.h"
#include "chapterinfo.h"
#include "epubchapterparser.h"
#include "epubfiles.h"
#include "epubnovelparser.h"
#include "epubunifiedparser.h"
#include "keys.h"
#include "logmanager.h"
#include "novelinfo.h"
#include "parserregistry.h"
#include "paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

namespace {

// Registered at static initialisation under the key epub.
const ParserRegistration registration("epub", &EpubParser::create);

QString translated(const char *text)
{
    return QCoreApplication::translate("EpubParser", text);
}

}

EpubParser::EpubParser()
    : m_novelParser(new EpubNovelParser)
    , m_chapterParser(new EpubChapterParser)
{
}

EpubParser::~EpubParser()
{
    delete m_novelParser;
    delete m_chapterParser;
}

IFormatParser *EpubParser::create()
{
    return new EpubParser;
}

ParseResult EpubParser::parseBookInfo(const QString &filePath)
{
    // The book's files stay as they are until this import commits.
    if (!m_stage.begin(bookIdForPath(filePath)))
        return ParseResult::failed(translated("无法保留书籍原有文件"));
    m_novelParser->setWriteDir(m_stage.stageDir());
    NovelInfo *novel = m_novelParser->parseNovel(filePath);
    // The two causes of a null record get distinct messages, so an undecodable cover reads as
    // retryable.
    if (!novel)
        return ParseResult::failed(m_novelParser->coverUnavailable()
                                       ? translated("EPUB 封面暂时无法解码，请稍后再试")
                                       : translated("解析 EPUB 元信息失败"));
    return ParseResult::ofNovel(novel);
}

ParseResult EpubParser::parseChapters(const QString &filePath, NovelInfo *novel)
{
    if (!novel)
        return ParseResult::failed(translated("novelInfo 为空"));
    QString error;
    const ChapterListResult list =
        m_chapterParser->parseChapters(filePath, m_stage.stageDir(), novel->id(), &error);
    // An empty list is a failure; the parser's own error, when set, replaces the generic message.
    if (list.chapters.isEmpty())
        return ParseResult::failed(error.isEmpty() ? translated("未解析到章节") : error);
    if (!nameFinalPaths(list.chapters)) {
        // The chapters are not handed on here, so they are freed before failing.
        qDeleteAll(list.chapters);
        return ParseResult::failed(translated("保存书籍文件失败"));
    }
    m_chapterParser->writeChapterFiles(list.chapters, filePath);
    return ParseResult::ofChapters(list.chapters);
}

bool EpubParser::parseUnified(const QVector<ChapterInfo *> &chapters, const QString &novelId,
                              UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao)
{
    return EpubUnifiedParser::parseAndStore(chapters, novelId, paragraphDao, chunkDao, 2);
}

// The meta file's first line holds the staged book copy's path. It is replaced by the final path,
// keeping the newline and all that follows. Each chapter's path moves to its final form too, while
// epubReadDir and epubReadCopy keep the staged folder and copy for reading before the swap. Fails
// when the meta file cannot be read, has no newline or cannot be rewritten.
bool EpubParser::nameFinalPaths(const QVector<ChapterInfo *> &chapters)
{
    // The book copy's path in the meta file is what the reader opens later.
    const QString metaPath = m_stage.stageDir() + QLatin1String(EpubFiles::MetaFile);
    QFile meta(metaPath);
    if (!meta.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = meta.readAll();
    meta.close();
    const int end = bytes.indexOf('\n');
    if (end < 0)
        return false;
    const QString copy = QString::fromUtf8(bytes.left(end));
    const QString finalCopy = m_stage.final(copy);
    bytes.replace(0, end, finalCopy.toUtf8());
    if (!Paths::writeFile(metaPath, bytes))
        return false;
    for (ChapterInfo *chapter : chapters) {
        chapter->setPath(m_stage.final(chapter->path()));
        chapter->setProperty("epubReadDir", m_stage.stageDir());
        chapter->setProperty("epubReadCopy", copy);
    }
    // A handle on the old copy would be read for the new book.
    m_stage.setAfterSwap([finalCopy] { ZipImageLoader::releaseZip(finalCopy); });
    return true;
}

bool EpubParser::finishImport(bool success)
{
    // A successful import leaves the stage as it is; true is returned either way.
    if (!success)
        m_stage.abandon();
    return true;
}
