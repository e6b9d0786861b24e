/*
 * Shared helpers for comic imports. They provide the image suffix and format sets, the book record
 * and its single whole-book chapter, and per-page byte bounds. Covers are decoded or saved from a
 * page, with ComicCoverSearch deciding whether to try another page and which failure to report,
 * and ComicCoverJob running the save on the global thread pool. Pages become image paragraphs or
 * left-out text paragraphs, and they are stored by replacing everything previously stored for the
 * novel.
 */
#include "comicpages.h"

#include "bookrecord.h"
#include "chapterinfo.h"
#include "chapterrecord.h"
#include "comicarchive.h"
#include "comicinfo.h"
#include "decodeservice.h"
#include "keys.h"
#include "novelinfo.h"
#include "paragraph.h"
#include "paragraphutils.h"
#include "imagedecode.h"
#include "unifiedchunkdao.h"
#include "unifiedparagraphdao.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRunnable>
#include <QThreadPool>

// Holds "jpeg" only, so callers must map "jpg" and "jpe" to it before looking a suffix up.
const QSet<QByteArray> &comicImageSuffixes()
{
    static const QSet<QByteArray> suffixes{"avif", "bmp", "gif", "heic", "heif", "jpeg",
                                           "jxl", "png", "tif", "tiff", "webp"};
    return suffixes;
}

const QSet<QByteArray> &readableImageFormats()
{
    return DecodeService::readableFormats();
}

NovelInfo *newComicNovel(const QString &filePath, const QString &fileType, const ComicInfo &info)
{
    const QFileInfo file(filePath);
    NovelInfo *novel = newBookRecord(filePath, fileType);
    applyComicInfo(info, file.completeBaseName(), novel);
    // The size is clamped to 2147483647 so that it fits the record's int field.
    novel->setFileSize(qMin<qint64>(file.size(), 2147483647));
    novel->setLoadStatus(0);
    return novel;
}

// The chapter id is the novel id followed by idSuffix. The word count starts as the page count;
// finishWholeBookPages later sets it to the paragraph count.
ChapterInfo *newWholeBookChapter(const NovelInfo &novel, const QString &idSuffix, const QString &pagesPath,
                                 int pageCount)
{
    ChapterInfo *chapter =
        newChapterRecord(novel.id() + idSuffix, novel.id(), 0, novel.title(), pagesPath, currentTimeString());
    chapter->setWordCount(pageCount);
    chapter->setStartOffset(0);
    chapter->setEndOffset(0);
    return chapter;
}

namespace {

// Fits the picture into a square of ComicCoverSide, never enlarging it, and refuses pictures above
// MaxComicCoverPixels.
ImageDecode::Options comicCoverOptions()
{
    ImageDecode::Options options;
    options.fit = ImageDecode::Fit::Box;
    options.box = QSize(ComicCoverSide, ComicCoverSide);
    options.enlarge = false;
    options.maxPixels = MaxComicCoverPixels;
    return options;
}

}

namespace {

// When several flags are set, failed wins over refused, and refused over unavailable.
ComicCoverOutcome undecoded(const ImageDecode::Result &decoded)
{
    return decoded.failed        ? ComicCoverOutcome::Failed
        : decoded.refused        ? ComicCoverOutcome::Refused
        : decoded.unavailable    ? ComicCoverOutcome::Unavailable
                                 : ComicCoverOutcome::NotDecoded;
}

}

// Empty bytes are NotDecoded without any decode. A fresh bound checks the decoded natural size
// against the byte count with the default unsized allowance.
ComicCoverOutcome decodeComicCover(const QByteArray &bytes, QImage *cover)
{
    if (bytes.isEmpty())
        return ComicCoverOutcome::NotDecoded;
    const ImageDecode::Result decoded = ImageDecode::decode(bytes, comicCoverOptions());
    if (decoded.image.isNull())
        return undecoded(decoded);
    // A page the book leaves out is not its cover either.
    if (!ComicPageBound().allows(decoded.natural, bytes.size()))
        return ComicCoverOutcome::NotDecoded;
    *cover = decoded.image;
    return ComicCoverOutcome::Saved;
}

// The header is checked before decoding so that a page the bound refuses costs no decode. The
// natural size is checked again after decoding.
ComicCoverOutcome decodeComicCoverPage(const QString &source, QSize header, qint64 bytes, QImage *cover)
{
    if (!ComicPageBound().allows(header, bytes))
        return ComicCoverOutcome::NotDecoded;
    const ImageDecode::Result decoded = ComicArchive::decodePage(source, comicCoverOptions());
    if (decoded.image.isNull())
        return undecoded(decoded);
    if (!ComicPageBound().allows(decoded.natural, bytes))
        return ComicCoverOutcome::NotDecoded;
    *cover = decoded.image;
    return ComicCoverOutcome::Saved;
}

// The result is written as PNG whatever the page's own format, and a failed write yields NotSaved.
ComicCoverOutcome saveComicCover(const QString &pagePath, const QString &coverPath)
{
    // The page's content decides its reader, never its name.
    QFile file(pagePath);
    if (!file.open(QIODevice::ReadOnly))
        return ComicCoverOutcome::NotDecoded;
    const ImageDecode::Result decoded = ImageDecode::decode(file, comicCoverOptions());
    const QImage &cover = decoded.image;
    if (cover.isNull())
        return undecoded(decoded);
    return cover.save(coverPath, "PNG", ComicCoverPngQuality) ? ComicCoverOutcome::Saved
                                                               : ComicCoverOutcome::NotSaved;
}

// Returns whether another page should be tried. Saved, NotSaved and Unavailable stop the search.
// NotDecoded continues without counting, while Refused and Failed each count toward kMostRefused.
bool ComicCoverSearch::next(ComicCoverOutcome outcome)
{
    switch (outcome) {
    case ComicCoverOutcome::Saved:
        return false;
    case ComicCoverOutcome::NotSaved:
        m_notSaved = true;
        return false;
    case ComicCoverOutcome::NotDecoded:
        break;
    case ComicCoverOutcome::Unavailable:
        // No helper could say whether this page is the cover: a later page
        // taken instead would be the helper's choice, not the book's.
        m_unavailable = true;
        return false;
    case ComicCoverOutcome::Refused:
        m_overBudget = true;
        ++m_refused;
        break;
    case ComicCoverOutcome::Failed:
        m_failed = true;
        ++m_refused;
        break;
    }
    const std::shared_ptr<DecodeService::Budget> budget = DecodeService::currentBudget();
    // Once the shared budget is spent no page is tried. A crash out marks the search failed;
    // otherwise it is marked over budget.
    if (budget && budget->spent()) {
        m_overBudget = m_overBudget || !budget->crashedOut();
        m_failed = m_failed || budget->crashedOut();
        return false;
    }
    return m_refused < kMostRefused;
}

// Precedence is NotSaved, then Unavailable, then Failed, then Refused, then NotDecoded.
ComicCoverOutcome ComicCoverSearch::outcome() const
{
    return m_notSaved      ? ComicCoverOutcome::NotSaved
        : m_unavailable    ? ComicCoverOutcome::Unavailable
        : m_failed         ? ComicCoverOutcome::Failed
        : m_overBudget     ? ComicCoverOutcome::Refused
                           : ComicCoverOutcome::NotDecoded;
}

// Saved and NotDecoded both fall to the message that no picture could be decoded.
QString ComicCoverSearch::failure(const QString &formatLabel) const
{
    const auto translated = [](const char *text) { return QCoreApplication::translate("ComicPages", text); };
    switch (outcome()) {
    case ComicCoverOutcome::NotSaved:
        return translated("无法保存 %1 封面").arg(formatLabel);
    case ComicCoverOutcome::Failed:
        return translated("%1 解码失败，无法导入").arg(formatLabel);
    case ComicCoverOutcome::Refused:
        return translated("%1 的图片过于复杂，超出处理预算，无法导入").arg(formatLabel);
    case ComicCoverOutcome::Unavailable:
        return translated("%1 封面暂时无法解码，请稍后再试").arg(formatLabel);
    case ComicCoverOutcome::Saved:
    case ComicCoverOutcome::NotDecoded:
        break;
    }
    return translated("%1 中没有可解码的图片").arg(formatLabel);
}

class ComicCoverJob::Task : public QRunnable
{
public:
    // The cover is the book's work: it counts against the book's budget.
    Task(const QString &pagePath, const QString &coverPath)
        : m_pagePath(pagePath), m_coverPath(coverPath), m_budget(DecodeService::currentBudget())
    {
        // The job owns the task and deletes it. This also lets the job take the task back from the
        // queue and run it on its own thread.
        setAutoDelete(false);
    }
    void run() override
    {
        // Runs under the budget captured at construction, so decoding on a pool thread still
        // counts against the importing book.
        const DecodeService::BudgetScope scope(m_budget);
        m_promise.set_value(saveComicCover(m_pagePath, m_coverPath));
    }

    std::promise<ComicCoverOutcome> m_promise;

private:
    QString m_pagePath;
    QString m_coverPath;
    std::shared_ptr<DecodeService::Budget> m_budget;
};

ComicCoverJob::ComicCoverJob(const QString &pagePath, const QString &coverPath)
    : m_pagePath(pagePath), m_task(new Task(pagePath, coverPath))
{
    // Shared, so outcome can be asked more than once; the destructor asks again.
    m_result = m_task->m_promise.get_future().share();
    QThreadPool::globalInstance()->start(m_task);
}

// Waits for the result before deleting the task, so a pool thread never runs a freed task.
ComicCoverJob::~ComicCoverJob()
{
    outcome();
    delete m_task;
}

// If the task is still queued, tryTake removes it and it runs here. Otherwise this waits for the
// pool thread to set the promise.
ComicCoverOutcome ComicCoverJob::outcome()
{
    // A pool busy with imports might never get to it while we wait.
    if (QThreadPool::globalInstance()->tryTake(m_task))
        m_task->run();
    return m_result.get();
}

// The word count becomes the paragraph count, and the glyph and progress totals come from
// finalizeParagraphs.
qint64 finishWholeBookPages(QVector<Paragraph> &paragraphs, ChapterInfo *chapter)
{
    const ParagraphTotals totals = finalizeParagraphs(paragraphs);
    chapter->setWordCount(paragraphs.size());
    chapter->setGlyphCount(totals.totalGlyphs);
    chapter->setProgressTotal(totals.totalProgress);
    return totals.totalProgress;
}

// Chunks are removed before paragraphs. The call fails if either removal fails, or if fewer ids
// come back than paragraphs were given.
bool replaceStoredPages(const QString &novelId, const ChapterInfo &chapter, const QVector<Paragraph> &paragraphs,
                        UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao)
{
    if (!chunkDao->removeByNovelId(novelId) || !paragraphDao->removeByNovelId(novelId))
        return false;
    const QVector<QString> ids = paragraphDao->insertParagraphsLocked(novelId, chapter.id(), paragraphs);
    // Only the lines of pages left out have chunks.
    return ids.size() == paragraphs.size() && chunkDao->insertParagraphChunks(ids, paragraphs);
}

// A negative width or height leaves both sides unset. Each page weighs 1200 toward progress.
Paragraph comicPageParagraph(const QString &imageId, QSize size)
{
    Paragraph paragraph;
    paragraph.kind = Paragraph::Image;
    paragraph.imageId = imageId;
    if (size.width() >= 0 && size.height() >= 0) {
        paragraph.imageWidth = size.width();
        paragraph.imageHeight = size.height();
    }
    paragraph.hCenter = true;
    paragraph.vCenter = true;
    paragraph.progressWeight = 1200;
    return paragraph;
}

// An unsized page may use whatever is left of the unsized allowance, but never less than
// ComicPageSlackBytes nor more than MaxComicPageBytes. A header over the decode pixel budget gives
// 0.
qint64 ComicPageBound::limit(QSize header) const
{
    if (!known(header))
        return qMin(MaxComicPageBytes, qMax(ComicPageSlackBytes, m_unsizedLeft));
    if (!ImageDecode::withinBudget(header, ImageDecode::Options().maxPixels))
        return 0;
    return qMin(MaxComicPageBytes, ArchiveAnswers::pageBytes(header));
}

// Only unsized pages draw the allowance down, and it stops at zero. After that, limit gives the
// slack amount.
void ComicPageBound::keep(QSize header, qint64 bytes)
{
    if (!known(header))
        m_unsizedLeft = qMax<qint64>(0, m_unsizedLeft - bytes);
}

// A centred text paragraph naming the entry. Its chunk is what replaceStoredPages writes for a
// page that was left out.
Paragraph comicLeftOutPage(const QString &name)
{
    Paragraph paragraph;
    paragraph.alignment = 1;
    paragraph.hCenter = true;
    paragraph.vCenter = true;
    TextChunk chunk;
    chunk.text = QCoreApplication::translate("ComicPages", "此页过大，未导入：%1").arg(name);
    paragraph.chunks.append(chunk);
    return paragraph;
}
