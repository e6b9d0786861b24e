#pragma once

#include "archiveanswers.h"

#include <QByteArray>
#include <QSet>
#include <QSize>
#include <QString>
#include <QVector>

#include <future>

class ChapterInfo;
class NovelInfo;
class QImage;
class UnifiedChunkDao;
class UnifiedParagraphDao;
struct ComicInfo;
struct Paragraph;

// What the comic importers share about pages: their bounds, which suffixes
// name an image and which formats the installed image reader decodes (both
// lower case, built once per process), the cover, each page's paragraph and
// the one chapter that holds every page.

// Bounds every comic importer applies to an archive and its pages.
constexpr int MaxComicPages = 20000;
constexpr qint64 MaxComicPageBytes = 52428800;
constexpr qint64 MaxComicInfoBytes = 2097152;
constexpr qint64 MaxComicUnpackedBytes = 21474836480LL;
constexpr qint64 MaxComicCoverPixels = 100000000;
constexpr int ComicCoverSide = 1600;

// A page is bounded by what decoding it takes, never by how well it packs
// (ArchiveAnswers::pageBytes, which the helper reading the archive applies
// too, and never above MaxComicPageBytes); a picture larger than any page
// is decoded at is left out whatever its bytes. Pages whose header tells no
// size share one budget of MaxComicUnsizedBytes, each free up to the slack.
// One per book: CBZ and the other archives follow the same rule.
constexpr qint64 ComicBytesPerPixel = ArchiveAnswers::kPageBytesPerPixel;
constexpr qint64 ComicPageSlackBytes = ArchiveAnswers::kPageSlackBytes;
constexpr qint64 MaxComicUnsizedBytes = 268435456;

class ComicPageBound
{
public:
    // The most bytes a page of this header size may unpack to; 0 when none
    // (its picture is over the decoding budget). A size not above 0 on
    // either side is unknown.
    qint64 limit(QSize header) const;
    static bool known(QSize header) { return header.width() > 0 && header.height() > 0; }
    bool allows(QSize header, qint64 bytes) const { return bytes <= limit(header); }
    // A page kept at that size: an unsized one draws on the shared budget.
    void keep(QSize header, qint64 bytes);

private:
    qint64 m_unsizedLeft = MaxComicUnsizedBytes;
};

// "avif", "bmp", "gif", "heic", "heif", "jpeg", "jxl", "png", "tif", "tiff", "webp".
const QSet<QByteArray> &comicImageSuffixes();
// QImageReader::supportedImageFormats(), lower-cased.
const QSet<QByteArray> &readableImageFormats();

// newBookRecord for the comic book file at filePath, the size kept to 32
// bits, load status 0 and the book fields from info; the caller owns it.
NovelInfo *newComicNovel(const QString &filePath, const QString &fileType, const ComicInfo &info);

// A new chapter "<book id><idSuffix>" titled like the book, at index 0, whose
// path is pagesPath and whose word count is the page count; the caller owns it.
ChapterInfo *newWholeBookChapter(const NovelInfo &novel, const QString &idSuffix, const QString &pagesPath,
                                 int pageCount);

// Unavailable: no decoding helper could read it now. Refused: over its
// budget, or the book's. Failed: the decoder died on it.
enum class ComicCoverOutcome { NotDecoded, Saved, NotSaved, Unavailable, Refused, Failed };

// Image bytes scaled to fit the cover box, a drawing through the SVG guard,
// into cover: Saved then; NotDecoded when empty, not a picture, of a size
// unknown or above the pixel budget, or more bytes than ComicPageBound allows
// a page of that size.
ComicCoverOutcome decodeComicCover(const QByteArray &bytes, QImage *cover);
// The same of a page of bytes bytes in its archive whose head told header,
// read and decoded there by a helper (ComicArchive): not even read when the
// bound refuses those bytes for that header, so that the verdict is the
// bytes' and costs nothing.
ComicCoverOutcome decodeComicCoverPage(const QString &source, QSize header, qint64 bytes, QImage *cover);

// A comic's cover search, page after page: it gives up after a few pages
// refused for their cost or lost to the decoder, and once the book's budget
// is spent, rather than try every page of the book. A page no helper could
// read ends it at once: the cover is that page or the import waits.
class ComicCoverSearch
{
public:
    static constexpr int kMostRefused = 3;
    // True when the search goes on after a page that came out so.
    bool next(ComicCoverOutcome outcome);
    // Why no page became the cover, worst first.
    ComicCoverOutcome outcome() const;
    // The import's message for that, of the format named.
    QString failure(const QString &formatLabel) const;

private:
    int m_refused = 0;
    bool m_failed = false;
    bool m_overBudget = false;
    bool m_unavailable = false;
    bool m_notSaved = false;
};

// PNG quality for covers: zlib level 1 in Qt's PNG writer. At the default
// level a noisy 1000 x 1500 page takes longer to encode than a whole archive
// takes to extract.
constexpr int ComicCoverPngQuality = 85;

// Decodes the page image at pagePath as the cover and saves it as PNG at
// coverPath.
ComicCoverOutcome saveComicCover(const QString &pagePath, const QString &coverPath);

// saveComicCover on a pool thread, started at once so that it overlaps the
// rest of the archive pass. Waited for by outcome() and on destruction; run
// on the waiting thread instead when the pool has not started it yet.
class ComicCoverJob
{
public:
    ComicCoverJob(const QString &pagePath, const QString &coverPath);
    ~ComicCoverJob();
    ComicCoverJob(const ComicCoverJob &) = delete;
    ComicCoverJob &operator=(const ComicCoverJob &) = delete;

    const QString &pagePath() const { return m_pagePath; }
    ComicCoverOutcome outcome();

private:
    class Task;
    QString m_pagePath;
    std::shared_future<ComicCoverOutcome> m_result;
    Task *m_task;
};

// Finishes the pages' paragraphs and gives the whole-book chapter their
// count, glyphs and progress total; returns the progress total.
qint64 finishWholeBookPages(QVector<Paragraph> &paragraphs, ChapterInfo *chapter);

// The pages replace the book's stored paragraphs and chunks, inside the
// caller's transaction; false when a step fails.
bool replaceStoredPages(const QString &novelId, const ChapterInfo &chapter, const QVector<Paragraph> &paragraphs,
                        UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao);

// One page: an image paragraph centred both ways, of the given size when known.
Paragraph comicPageParagraph(const QString &imageId, QSize size);

// In place of a page left out for its size: a line that says so and names it.
Paragraph comicLeftOutPage(const QString &name);
