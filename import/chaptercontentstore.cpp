/*
 * Stores a book's chapter paragraphs and their chunks in the database and sets each chapter's
 * word, glyph and progress counts. storeChapterContent turns a per-chapter paragraph vector into a
 * ChapterPieceSource that hands out consecutive slices. storeChapterPieces pulls those slices in
 * pieces of StorePieceParagraphs inside one transaction that first deletes the novel's old rows.
 * finalizeChapter works out the same counts for one chapter held whole, without storing anything.
 */
#include "chaptercontentstore.h"

#include "chapterinfo.h"
#include "contentrows.h"
#include "databaseconnection.h"
#include "paragraphutils.h"
#include "transaction.h"
#include "unifiedchunkdao.h"
#include "unifiedparagraphdao.h"

#include <limits>

namespace {

// Paragraphs of a chapter stored together.
const int StorePieceParagraphs = 8192;

}

void finalizeChapter(ChapterInfo *chapter, QVector<Paragraph> &paragraphs)
{
    // Words are summed in 64 bits and clamped to int's maximum when set, so a very large chapter
    // saturates instead of wrapping.
    qint64 words = 0;
    for (const Paragraph &p : qAsConst(paragraphs))
        words += p.plainTextLength();
    const ParagraphTotals totals = finalizeParagraphs(paragraphs);
    chapter->setWordCount(int(qMin<qint64>(words, std::numeric_limits<int>::max())));
    chapter->setGlyphCount(totals.totalGlyphs);
    chapter->setProgressTotal(totals.totalProgress);
}

bool storeChapterContent(const QVector<ChapterInfo *> &chapters, const QString &novelId,
                         UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao,
                         const std::function<QVector<Paragraph> &(int)> &paragraphsOf)
{
    // Pieces are shallow copies of the chapter's paragraphs, taken in order.
    int chapter = -1;
    // position is the index of the next paragraph to hand out in the current chapter. A call for
    // another chapter restarts it at 0, so each chapter's pieces must be asked for one after
    // another without switching back.
    int position = 0;
    ChapterPieceSource source;
    source.paragraphCount = [&](int i) { return qint64(paragraphsOf(i).size()); };
    source.chunkCount = [&](int i) {
        qint64 count = 0;
        for (const Paragraph &p : paragraphsOf(i))
            count += p.chunks.size();
        return count;
    };
    source.nextPiece = [&](int i, int count) {
        if (i != chapter) {
            chapter = i;
            position = 0;
        }
        // mid past the end gives an empty vector, and that empty piece is what ends the piece loop
        // in storeChapterPieces.
        const QVector<Paragraph> piece = paragraphsOf(i).mid(position, count);
        position += piece.size();
        return piece;
    };
    return storeChapterPieces(chapters, novelId, paragraphDao, chunkDao, source);
}

bool storeChapterPieces(const QVector<ChapterInfo *> &chapters, const QString &novelId,
                        UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao,
                        const ChapterPieceSource &source)
{
    if (!paragraphDao || !chunkDao)
        return false;
    Transaction transaction(DatabaseConnection::database());
    if (!transaction.isActive())
        return false;
    // The novel's old chunks and paragraphs go first, inside the same transaction, so a failure
    // anywhere afterwards leaves the old rows in place.
    if (!chunkDao->removeByNovelId(novelId) || !paragraphDao->removeByNovelId(novelId)) {
        transaction.rollback();
        return false;
    }
    qint64 paragraphCount = 0;
    qint64 chunkCount = 0;
    for (int i = 0; i < chapters.size(); ++i) {
        paragraphCount += source.paragraphCount(i);
        chunkCount += source.chunkCount(i);
    }
    // Paragraph and chunk totals over all chapters are counted before any insert and size the id
    // sequences.
    AscendingRowIds paragraphIds(paragraphCount);
    AscendingRowIds chunkIds(chunkCount);
    for (int i = 0; i < chapters.size(); ++i) {
        ChapterInfo *chapter = chapters.at(i);
        // A null chapter or a chapter without paragraphs fails the whole store.
        if (!chapter || source.paragraphCount(i) == 0) {
            transaction.rollback();
            return false;
        }
        // Each piece numbered from where the one before it ended.
        qint64 words = 0;
        ParagraphTotals totals;
        int from = 0;
        for (;;) {
            QVector<Paragraph> piece = source.nextPiece(i, StorePieceParagraphs);
            if (piece.isEmpty())
                break;
            for (const Paragraph &p : qAsConst(piece))
                words += p.plainTextLength();
            const ParagraphTotals pieceTotals = finalizeParagraphs(piece);
            for (Paragraph &p : piece) {
                // totals start at zero for each chapter, so indexes run on across the chapter's
                // pieces. For example, if the first piece finalizes to 1000 glyphs, every
                // paragraph of the second piece gets 1000 added to firstGlyphIndex.
                p.firstGlyphIndex += totals.totalGlyphs;
                p.startProgressIndex += totals.totalProgress;
            }
            totals.totalGlyphs += pieceTotals.totalGlyphs;
            totals.totalProgress += pieceTotals.totalProgress;
            QByteArray ids;
            // from is the chapter index of the piece's first paragraph. The ids filled in by the
            // paragraph insert are handed to the chunk insert for that same piece.
            if (!paragraphDao->insertParagraphRowsLocked(novelId, chapter->id(), piece.constData(),
                                                         piece.size(), from, &paragraphIds, &ids,
                                                         true)
                || !chunkDao->insertParagraphChunks(ids, piece.constData(), piece.size(),
                                                    &chunkIds)) {
                transaction.rollback();
                return false;
            }
            from += piece.size();
        }
        chapter->setWordCount(int(qMin<qint64>(words, std::numeric_limits<int>::max())));
        chapter->setGlyphCount(totals.totalGlyphs);
        chapter->setProgressTotal(totals.totalProgress);
    }
    // If the commit fails, the rows are rolled back and the store reports failure.
    if (!transaction.commit()) {
        transaction.rollback();
        return false;
    }
    return true;
}
