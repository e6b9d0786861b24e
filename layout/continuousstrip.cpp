/*
 * Builds and queries the continuous strip. rebuild gathers the contiguous run of laid-out chapters
 * around the reading chapter, stacks each chapter's lines (each line once) from offsets kept from
 * the previous rebuild, and cuts them into page-high strip pages keyed by scroll index. It then
 * fills the per-chapter tables that every lookup reads: scroll indexes per chapter page, the
 * reverse maps, the first glyph per scroll index, the owner of each strip page and renumbered
 * display copies. The lookups only reflect the last rebuild; clear and forgetChapter reset the
 * offsets that rebuild reads back.
 */
#include "continuousstrip.h"

#include "renderpool.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Paragraph spacing goes between paragraphs, but not between rows of one table.
bool spacingBetween(const LayoutLine &previous, const LayoutLine &line)
{
    // No spacing before the first line (previous has a negative paragraph index) or between lines
    // of one paragraph.
    if (previous.paragraphIndex < 0 || line.paragraphIndex == previous.paragraphIndex)
        return false;
    // Consecutive rows of the same table get no spacing, even though each row has its own
    // paragraph index.
    return !(line.isTableRow && previous.isTableRow && line.tableId == previous.tableId);
}

// Absolute tolerance, used for glyph positions.
bool closeTo(qreal a, qreal b) { return std::abs(a - b) <= 0.00001; }

bool relativelyEqual(qreal a, qreal b)
{
    return std::abs(a - b) * 100000.0 <= std::min(std::abs(a), std::abs(b));
}

bool sameRect(const QRectF &a, const QRectF &b)
{
    return relativelyEqual(a.x(), b.x()) && relativelyEqual(a.y(), b.y())
        && relativelyEqual(a.width(), b.width()) && relativelyEqual(a.height(), b.height());
}

// Glyph runs match when every field is equal, with the bounding rect compared relatively and each
// glyph position within the absolute tolerance.
bool sameRun(const GlyphRunItem &a, const GlyphRunItem &b)
{
    if (a.fontKey != b.fontKey || a.glyphIndexes != b.glyphIndexes
        || a.positions.size() != b.positions.size() || a.startProgress != b.startProgress
        || a.endProgress != b.endProgress || a.paragraphIndex != b.paragraphIndex
        || a.textColor != b.textColor || a.highlightColor != b.highlightColor
        || a.anchorHref != b.anchorHref || !sameRect(a.boundingRect, b.boundingRect)
        || a.underline != b.underline || a.strikeOut != b.strikeOut)
        return false;
    // Both position lists have the same size here, so indexing b stays in range.
    for (int i = 0; i < a.positions.size(); ++i) {
        if (!closeTo(a.positions[i].x(), b.positions[i].x())
            || !closeTo(a.positions[i].y(), b.positions[i].y()))
            return false;
    }
    return true;
}

// Geometry is compared in whole pixels: a y of 10.4 and one of 9.6 both round to 10 and count as
// the same.
bool sameLine(const LayoutLine &a, const LayoutLine &b)
{
    if (a.chapterId != b.chapterId || a.lineIndex != b.lineIndex || a.startGlyph != b.startGlyph
        || a.endGlyph != b.endGlyph || a.startProgress != b.startProgress
        || a.endProgress != b.endProgress || a.glyphRuns.size() != b.glyphRuns.size()
        || a.isImage != b.isImage || a.imageSource != b.imageSource || a.isTableRow != b.isTableRow
        || qRound(a.y) != qRound(b.y) || qRound(a.height) != qRound(b.height)
        || qRound(a.displayWidth) != qRound(b.displayWidth)
        || qRound(a.displayHeight) != qRound(b.displayHeight) || a.cells.size() != b.cells.size()
        || a.cellImages.size() != b.cellImages.size())
        return false;
    // Cell images compare by source and by rounded integer rect, in list order.
    for (int i = 0; i < a.cellImages.size(); ++i) {
        if (a.cellImages[i].source != b.cellImages[i].source
            || a.cellImages[i].rect.toRect() != b.cellImages[i].rect.toRect())
            return false;
    }
    for (int i = 0; i < a.glyphRuns.size(); ++i) {
        if (!sameRun(a.glyphRuns[i], b.glyphRuns[i]))
            return false;
    }
    for (int i = 0; i < a.cells.size(); ++i) {
        const TableCellBox &x = a.cells[i];
        const TableCellBox &y = b.cells[i];
        if (x.header != y.header || x.paragraphIndex != y.paragraphIndex || qRound(x.x) != qRound(y.x)
            || qRound(x.width) != qRound(y.width) || qRound(x.height) != qRound(y.height))
            return false;
    }
    return true;
}

// What the rebuild records for each chapter of the run while placing lines.
struct Placement
{
    // The chapter's id in the run; for the reading chapter it is the caller's string.
    QString chapterId;
    // The chapter's lines, each once, as chapterLines returns them.
    QVector<LayoutLine> lines;
    QVector<int> scrolls;  // ascending, each once
    // Scroll index -> startGlyph of the first of this chapter's lines placed on that strip page.
    QHash<int, int> firstGlyphs;
};

}

// Only references are kept, so the three containers must outlive the strip and must not change
// during a call.
ContinuousStrip::ContinuousStrip(const QMap<QString, int> &chapterOrder,
                                 const ChapterPositions &chapterAtIndex,
                                 const QHash<QString, QVector<PageLayout>> &chapterLayouts)
    : m_chapterOrder(chapterOrder), m_chapterAtIndex(chapterAtIndex), m_chapterLayouts(chapterLayouts)
{
}

void ContinuousStrip::clear()
{
    m_stripOffsets.clear();
    m_firstScroll.clear();
    m_stripPages.clear();
    m_scrollSequence.clear();
    m_chapterScrolls.clear();
    m_scrollMaps.clear();
    m_firstGlyphs.clear();
    m_displayPages.clear();
    m_pageCounts.clear();
    // Stamps restart, so the next rebuild hands out stamp 1.
    m_lastStamp = 0;
}

// The other tables keep the chapter until the next rebuild clears them. Without a first scroll,
// scrollPageKey returns an empty key for it. Without an offset, a rebuild read from it starts at
// 0.
void ContinuousStrip::forgetChapter(const QString &chapterId)
{
    m_stripOffsets.remove(chapterId);
    m_firstScroll.remove(chapterId);
}

// A line cut across a page boundary appears on both pages. Lines are therefore deduplicated by
// lineIndex, keeping the first copy in page order. Lines with a negative index are dropped.
QVector<LayoutLine> ContinuousStrip::chapterLines(const QVector<PageLayout> &pages)
{
    int total = 0;
    int largest = -1;
    for (const PageLayout &page : pages) {
        total += page.lines.size();
        for (const LayoutLine &line : page.lines)
            largest = std::max(largest, line.lineIndex);
    }
    QVector<LayoutLine> lines;
    lines.reserve(total);
    // Sized largest + 1, so with no lines (largest stays -1) the vector is empty and no index is
    // read.
    std::vector<bool> taken(size_t(largest + 1), false);
    for (const PageLayout &page : pages) {
        for (const LayoutLine &line : page.lines) {
            // The negative check comes first so taken is never indexed with -1.
            if (line.lineIndex < 0 || taken[size_t(line.lineIndex)])
                continue;
            taken[size_t(line.lineIndex)] = true;
            lines.append(line);
        }
    }
    return lines;
}

QVector<LayoutLine> ContinuousStrip::chapterLines(const QString &chapterId) const
{
    const auto it = m_chapterLayouts.constFind(chapterId);
    return it == m_chapterLayouts.constEnd() ? QVector<LayoutLine>() : chapterLines(*it);
}

// Counts only lines with a non-negative index, the same ones chapterLines keeps.
bool ContinuousStrip::hasLines(const QString &chapterId) const
{
    const auto it = m_chapterLayouts.constFind(chapterId);
    if (it == m_chapterLayouts.constEnd())
        return false;
    for (const PageLayout &page : *it) {
        for (const LayoutLine &line : page.lines) {
            if (line.lineIndex >= 0)
                return true;
        }
    }
    return false;
}

// False for an empty position or a chapter not laid out.
bool ContinuousStrip::laidOutWithoutLines(int orderIndex) const
{
    const auto it = m_chapterAtIndex.constFind(orderIndex);
    return it != m_chapterAtIndex.constEnd() && isLaidOut(*it) && !hasLines(*it);
}

float ContinuousStrip::chapterHeight(const QString &chapterId, float paragraphSpacing) const
{
    return linesHeight(chapterLines(chapterId), paragraphSpacing);
}

// The sum of line costs plus one paragraph spacing at each paragraph change. With costs 20, 20 and
// 30 and only the third line starting a new paragraph, the result is 70 + paragraphSpacing.
float ContinuousStrip::linesHeight(const QVector<LayoutLine> &lines, float paragraphSpacing)
{
    float height = 0.0f;
    for (int i = 0; i < lines.size(); ++i) {
        if (i > 0 && spacingBetween(lines[i - 1], lines[i]))
            height += paragraphSpacing;
        height += lines[i].cost();
    }
    return height;
}

// Searches outward by order distance d, trying a + d before a - d. Positions outside the book or
// without a chapter give a null id and are passed over.
QString ContinuousStrip::nearestChapterWithLines(const QString &chapterId) const
{
    const int a = orderOf(chapterId);
    if (a < 0)
        return QString();
    for (int d = 0; d < m_chapterOrder.size(); ++d) {
        for (int index : {a + d, a - d}) {
            const QString candidate = m_chapterAtIndex.value(index);
            if (!candidate.isEmpty() && hasLines(candidate))
                return candidate;
            // At distance 0 both candidates are the same chapter, so it is checked once.
            if (d == 0)
                break;
        }
    }
    return QString();
}

bool ContinuousStrip::rebuild(const LayoutConfig &config, QString &readingChapter, int &readingPage)
{
    // Page height on the strip. A non-positive height rebuilds nothing and leaves every table as
    // it was.
    const float H = config.textAreaHeight();
    if (H <= 0)
        return false;
    // The reading page's scroll index and start glyph are read from the old strip before it is
    // replaced; they re-anchor the reading position at the end.
    const int s0 = scrollIndexOf(readingChapter, readingPage);
    const PageLayout *anchorPage = stripPage(s0);
    const int g0 = anchorPage ? anchorPage->startGlyph : 0;
    // Every call that passes the height check takes a new stamp, even if it then returns false.
    const qint64 stamp = ++m_lastStamp;

    // A reading chapter missing from the order leaves the strip unchanged.
    const int readingOrder = m_chapterOrder.value(readingChapter, INT_MIN);
    if (readingOrder == INT_MIN)
        return false;
    // first and last grow while the neighbouring position holds a laid-out chapter. The run is the
    // contiguous laid-out stretch containing the reading chapter.
    int first = readingOrder;
    while (m_chapterAtIndex.contains(first - 1) && isLaidOut(m_chapterAtIndex.value(first - 1)))
        --first;
    int last = readingOrder;
    while (m_chapterAtIndex.contains(last + 1) && isLaidOut(m_chapterAtIndex.value(last + 1)))
        ++last;

    QVector<Placement> run;
    // Starts at the reading chapter's old offset (0 if none) so it keeps its place on the strip.
    // Each earlier chapter's height is then subtracted: with an offset of 1000 and one earlier
    // chapter 400 high, placing starts at 600.
    float y = m_stripOffsets.value(readingChapter, 0.0f);
    for (int i = first; i <= last; ++i) {
        Placement chapter;
        chapter.chapterId = i == readingOrder ? readingChapter : m_chapterAtIndex.value(i);
        chapter.lines = chapterLines(chapter.chapterId);
        if (i < readingOrder)
            y -= linesHeight(chapter.lines, config.paragraphSpacing);
        run.append(chapter);
    }

    // Only chapters of this run keep an offset.
    m_stripOffsets.clear();
    QMap<int, PageLayout> pages;
    // Caches the page last written so consecutive lines on one page skip the map lookup.
    auto current = pages.end();
    for (Placement &chapter : run) {
        m_stripOffsets.insert(chapter.chapterId, y);
        const QVector<LayoutLine> &lines = chapter.lines;
        // cursor and previous restart per chapter, so no paragraph spacing is added across a
        // chapter boundary.
        float cursor = 0.0f;
        const LayoutLine *previous = nullptr;
        for (const LayoutLine &line : lines) {
            const float cost = line.cost();
            // Lines without cost take no space, join no page and do not count as the previous line
            // for spacing.
            if (cost <= 0)
                continue;
            if (previous && spacingBetween(*previous, line))
                cursor += config.paragraphSpacing;
            previous = &line;
            // The bands are those the drawn line touches.
            const double top = double(y) + cursor + line.drawnTop();
            const double extent = line.drawnHeight();
            // With H = 800, top = 1590 and extent = 30: firstPage = floor(1.9875) = 1 and lastPage
            // = ceil(2.025) - 1 = 2. The line overlaps page 1 by 10 and page 2 by 20. Lines above
            // strip 0 give negative pages.
            const int firstPage = int(std::floor(top / H));
            const int lastPage = int(std::ceil((top + extent) / H)) - 1;
            for (int k = firstPage; k <= lastPage; ++k) {
                const double overlap = std::min(top + extent, double(k + 1) * H) - std::max(top, double(k) * H);
                // A sliver under one pixel does not put the line on that page.
                if (overlap < 1.0)
                    continue;
                if (current == pages.end() || current.key() != k) {
                    // A new page will likely hold as many lines as the one before.
                    const int expected = current == pages.end() ? 0 : current->lines.size();
                    current = pages.find(k);
                    if (current == pages.end()) {
                        // Pages are created only here and get a line right after, so every strip
                        // page has at least one line.
                        current = pages.insert(k, PageLayout());
                        current->lines.reserve(expected + 2);
                    }
                }
                PageLayout &page = *current;
                // The first line placed on a page sets its start fields and chapter, which may be
                // the end of the previous chapter.
                if (page.lines.isEmpty()) {
                    page.firstParaIndex = line.paragraphIndex;
                    page.startGlyph = line.startGlyph;
                    page.startProgress = line.startProgress;
                    page.chapterId = line.chapterId;
                }
                page.lines.append(line);
                // The drawn top relative to page k, rounded. In the example above it is -10 on
                // page 2, because the line begins on the page above.
                page.lines.last().y = float(qRound(top - double(k) * H));
                // scrolls stays ascending and unique. It is usually appended in order; a smaller k
                // is inserted and the list re-sorted, unless already present.
                if (chapter.scrolls.isEmpty() || chapter.scrolls.last() != k) {
                    if (!chapter.scrolls.isEmpty() && chapter.scrolls.last() > k) {
                        // Negative spacing can step back a page; keep the list ascending.
                        if (!chapter.scrolls.contains(k)) {
                            chapter.scrolls.append(k);
                            std::sort(chapter.scrolls.begin(), chapter.scrolls.end());
                        }
                    } else {
                        chapter.scrolls.append(k);
                    }
                }
                // The first of the chapter's lines placed on a page gives its first glyph.
                if (!chapter.firstGlyphs.contains(k))
                    chapter.firstGlyphs.insert(k, line.startGlyph);
            }
            // The cursor advances by the line's cost, not its drawn height.
            cursor += cost;
        }
        // The next chapter starts where this one ended, so chapters stack without gaps.
        y += cursor;
    }

    for (auto it = pages.begin(); it != pages.end(); ++it) {
        QVector<LayoutLine> &lines = it->lines;
        const auto byY = [](const LayoutLine &a, const LayoutLine &b) { return a.y < b.y; };
        // Lines reach a page in placement order, which can differ from y order. The stable sort
        // keeps equal y in placement order.
        if (!std::is_sorted(lines.cbegin(), lines.cend(), byY))
            std::stable_sort(lines.begin(), lines.end(), byY);
        const auto old = m_stripPages.constFind(it.key());
        // A page equal in content to the old page at the same scroll index keeps the old stamp,
        // otherwise it takes this rebuild's stamp. The comparison runs after sorting because
        // samePageContent is order-sensitive.
        it->layoutStamp = old != m_stripPages.constEnd() && samePageContent(*old, *it)
            ? old->layoutStamp : stamp;
    }
    m_stripPages.swap(pages);

    m_firstScroll.clear();
    m_chapterScrolls.clear();
    m_scrollMaps.clear();
    m_firstGlyphs.clear();
    m_displayPages.clear();
    m_pageCounts.clear();
    for (const Placement &chapter : run) {
        QMap<int, int> map;
        // Reverses the chapter's page numbering: with scrolls {3, 4, 5}, scroll 3 maps to page 0
        // and 5 to page 2.
        for (int i = 0; i < chapter.scrolls.size(); ++i)
            map.insert(chapter.scrolls[i], i);
        // A chapter with no placed lines has no first scroll but still gets empty tables and a
        // page count of 0.
        if (!chapter.scrolls.isEmpty())
            m_firstScroll.insert(chapter.chapterId, chapter.scrolls.first());
        m_chapterScrolls.insert(chapter.chapterId, chapter.scrolls);
        m_scrollMaps.insert(chapter.chapterId, map);
        m_firstGlyphs.insert(chapter.chapterId, chapter.firstGlyphs);
        m_pageCounts.insert(chapter.chapterId, chapter.scrolls.size());
    }

    m_scrollSequence.clear();
    for (auto it = m_stripPages.begin(); it != m_stripPages.end(); ++it) {
        // A page belongs to the chapter of its first line when that chapter lists the scroll
        // index. Otherwise it belongs to the first chapter of the run that lists it.
        QString owner = it->lines.first().chapterId;
        if (!m_scrollMaps.value(owner).contains(it.key())) {
            owner.clear();
            for (const Placement &chapter : run) {
                if (m_scrollMaps.value(chapter.chapterId).contains(it.key())) {
                    owner = chapter.chapterId;
                    break;
                }
            }
        }
        // With no owner found, the empty id maps to an empty map and page index 0.
        const int ownerPage = m_scrollMaps.value(owner).value(it.key());
        m_scrollSequence.insert(it.key(), {owner, ownerPage});
        // A page shared by two chapters is numbered by its owner alone on the strip.
        it->pageIndex = ownerPage;
    }

    // Each chapter's own numbering on its copies, so a page index finds them.
    for (const Placement &chapter : run) {
        QVector<PageLayout> shown;
        shown.reserve(chapter.scrolls.size());
        for (int i = 0; i < chapter.scrolls.size(); ++i) {
            // The copy takes this chapter's number, so a shared page has a different pageIndex in
            // each chapter's display pages.
            shown.append(m_stripPages.value(chapter.scrolls[i]));
            shown.last().pageIndex = i;
        }
        m_displayPages.insert(chapter.chapterId, shown);
    }

    int anchor = s0;
    // The old scroll index is kept when it still exists; otherwise the old start glyph is looked
    // up in the reading chapter.
    if (!m_scrollSequence.contains(anchor) && !readingChapter.isEmpty())
        anchor = scrollIndexForGlyph(readingChapter, g0);
    const PageRef reading = pageAtScrollIndex(anchor);
    // The reading position becomes the owner of the anchor page, which can be the previous chapter
    // for a shared page. If nothing is found, the position is left unchanged and true is still
    // returned.
    if (!reading.chapterId.isEmpty()) {
        readingChapter = reading.chapterId;
        readingPage = reading.pageIndex;
    }
    return true;
}

// Line-by-line comparison, so the same lines in another order differ.
bool ContinuousStrip::samePageContent(const PageLayout &a, const PageLayout &b)
{
    if (a.lines.size() != b.lines.size())
        return false;
    for (int i = 0; i < a.lines.size(); ++i) {
        if (!sameLine(a.lines[i], b.lines[i]))
            return false;
    }
    return true;
}

int ContinuousStrip::scrollIndexOf(const QString &chapterId, int pageIndex) const
{
    const auto it = m_chapterScrolls.constFind(chapterId);
    // NoScroll for an unknown chapter or a page index outside its page list.
    if (it == m_chapterScrolls.constEnd() || pageIndex < 0 || pageIndex >= it->size())
        return NoScroll;
    return it->at(pageIndex);
}

PageRef ContinuousStrip::pageAtScrollIndex(int scrollIndex) const
{
    // A scroll index not on the strip gives a default PageRef with an empty chapter id.
    return m_scrollSequence.value(scrollIndex);
}

// Walks the chapter's scroll indexes in ascending order. It keeps the page with the largest first
// glyph not past glyphIndex and stops at the first page that starts beyond it. With first glyphs
// 0, 120 and 250 on scrolls 3, 4 and 5, glyph 200 gives 4. A glyph before every page gives the
// first scroll.
int ContinuousStrip::scrollIndexForGlyph(const QString &chapterId, int glyphIndex) const
{
    const auto map = m_scrollMaps.constFind(chapterId);
    if (map == m_scrollMaps.constEnd() || map->isEmpty())
        return NoScroll;
    const QHash<int, int> glyphs = m_firstGlyphs.value(chapterId);
    int kept = NoScroll;
    int keptGlyph = 0;
    for (auto it = map->constBegin(); it != map->constEnd(); ++it) {
        const int glyph = glyphs.value(it.key(), 0);
        if (glyph > glyphIndex)
            break;
        // Strictly greater, so of pages sharing a first glyph the earliest is kept.
        if (kept == NoScroll || glyph > keptGlyph) {
            kept = it.key();
            keptGlyph = glyph;
        }
    }
    return kept != NoScroll ? kept : map->firstKey();
}

namespace {

// A strip page that a reading position saved from it names: the page's own
// start (what the reading screen stores) is the glyph, and its top line is
// text (an image at the top is named by its offset instead).
bool beginsAt(const PageLayout &page, const QString &chapterId, int glyphIndex)
{
    return !page.lines.isEmpty() && page.chapterId == chapterId && page.startGlyph == glyphIndex
        && !page.lines.first().isImage;
}

}

int ContinuousStrip::scrollIndexForTarget(const QString &chapterId, int glyphIndex, float offset,
                                          float availableHeight) const
{
    // An image that starts at the glyph is matched by a point offset × height down the image that
    // lies in [0, availableHeight) of a strip page. With y = -300, h = 500 and offset 0.7 the
    // point is 50. h - 0.001 keeps an offset of 1 inside the image.
    if (offset >= 0) {
        for (auto it = m_stripPages.constBegin(); it != m_stripPages.constEnd(); ++it) {
            for (const LayoutLine &line : it->lines) {
                const float h = line.height;
                if (line.chapterId != chapterId || line.startGlyph != glyphIndex || !line.isImage
                    || h <= 0)
                    continue;
                const float p = line.y + std::min(h - 0.001f, offset * h);
                if (p >= 0 && p < availableHeight)
                    return it.key();
            }
        }
    }
    // The strip cuts lines at page boundaries, so a line that opens a page
    // usually ends the page above as well: the page that begins with it is
    // the one that was left. Pages of blank lines alone begin at the glyph
    // of the page after them; an offset of 0 or more picks the first.
    int first = NoScroll;
    int last = NoScroll;
    for (auto it = m_stripPages.constBegin(); it != m_stripPages.constEnd(); ++it) {
        if (!beginsAt(*it, chapterId, glyphIndex))
            continue;
        if (first == NoScroll)
            first = it.key();
        last = it.key();
    }
    // Offset 0 or more picks the earliest page beginning at the glyph, a negative offset the
    // latest.
    if (first != NoScroll)
        return offset >= 0 ? first : last;
    // With a negative offset and no page beginning at the glyph, the first page holding a text
    // line that starts there is taken.
    if (offset < 0) {
        for (auto it = m_stripPages.constBegin(); it != m_stripPages.constEnd(); ++it) {
            for (const LayoutLine &line : it->lines) {
                if (line.chapterId == chapterId && line.startGlyph == glyphIndex && !line.isImage)
                    return it.key();
            }
        }
    }
    return scrollIndexForGlyph(chapterId, glyphIndex);
}

// The value is built to send scrollIndexForTarget back to this page.
float ContinuousStrip::startOffset(const QString &chapterId, int pageIndex) const
{
    const int s = scrollIndexOf(chapterId, pageIndex);
    const PageLayout *page = stripPage(s);
    if (!page || page->lines.isEmpty())
        return -1.0f;
    const LayoutLine &top = page->lines.first();
    if (top.isImage) {
        if (top.height <= 0 || top.chapterId != page->chapterId || top.startGlyph != page->startGlyph)
            return -1.0f;
        // Half a pixel into the page: the point lies on this page alone.
        return std::min((std::max(0.0f, -top.y) + 0.5f) / top.height, 1.0f);
    }
    // For a text page, 0 is needed only when a later page also begins at the same glyph, since 0
    // picks the first such page. Otherwise -1 picks the last, which is this one.
    for (auto it = m_stripPages.upperBound(s); it != m_stripPages.constEnd(); ++it) {
        if (beginsAt(*it, page->chapterId, page->startGlyph))
            return 0.0f;
    }
    return -1.0f;
}

const PageLayout *ContinuousStrip::stripPage(int scrollIndex) const
{
    const auto it = m_stripPages.constFind(scrollIndex);
    return it == m_stripPages.constEnd() ? nullptr : &*it;
}

const PageLayout *ContinuousStrip::findPage(const QString &chapterId, int pageIndex) const
{
    return stripPage(scrollIndexOf(chapterId, pageIndex));
}

// Translates a page address in one chapter's numbering into another chapter's numbering through
// their shared scroll index. Returns -1 when that strip page holds none of chapterId.
int ContinuousStrip::chapterPageForAddress(const QString &chapterId, const QString &addressChapterId,
                                           int addressPageIndex) const
{
    const int s = scrollIndexOf(addressChapterId, addressPageIndex);
    if (s == NoScroll)
        return -1;
    return m_scrollMaps.value(chapterId).value(s, -1);
}

int ContinuousStrip::pageFromGlyph(const QString &chapterId, int glyphIndex) const
{
    // Negative glyphs are clamped to 0 before the search.
    const int s = scrollIndexForGlyph(chapterId, std::max(glyphIndex, 0));
    if (s == NoScroll)
        return -1;
    return m_scrollMaps.value(chapterId).value(s, -1);
}

int ContinuousStrip::pageFirstGlyph(const QString &chapterId, int pageIndex) const
{
    const int s = scrollIndexOf(chapterId, pageIndex);
    if (s == NoScroll)
        return -1;
    // The first glyph of this chapter's lines on that page, or -1.
    return m_firstGlyphs.value(chapterId).value(s, -1);
}

// pageIndex counts in the reading chapter's numbering but may run past its ends. Reading page 2 at
// scroll 10 with pageIndex 5 looks at scroll 13, and the key names that page's owner and its
// number.
QString ContinuousStrip::scrollPageKey(const QString &readingChapter, int readingPage, int pageIndex) const
{
    // A forgotten chapter, or one with no placed lines, has no first scroll and gets an empty key.
    if (!m_firstScroll.contains(readingChapter))
        return QString();
    const int s = scrollIndexOf(readingChapter, readingPage);
    if (s == NoScroll)
        return QString();
    const auto it = m_scrollSequence.constFind(s + pageIndex - readingPage);
    if (it == m_scrollSequence.constEnd())
        return QString();
    return RenderPool::makeKey(it->chapterId, it->pageIndex);
}

// True only for the strip's first page, and only when every chapter before its first line's
// chapter is laid out without lines. Then nothing can come before this page.
bool ContinuousStrip::isFirstPage(const QString &chapterId, int pageIndex) const
{
    if (m_stripPages.isEmpty())
        return false;
    const int s = scrollIndexOf(chapterId, pageIndex);
    if (s != m_stripPages.firstKey() || m_stripPages.first().lines.isEmpty())
        return false;
    const int n = orderOf(m_stripPages.first().lines.first().chapterId);
    for (int i = 0; i < n; ++i) {
        if (!laidOutWithoutLines(i))
            return false;
    }
    return true;
}

// The mirror of isFirstPage. The check runs over consecutive positions after the last line's
// chapter, up to the first empty position.
bool ContinuousStrip::isLastPage(const QString &chapterId, int pageIndex) const
{
    if (m_stripPages.isEmpty())
        return false;
    const int s = scrollIndexOf(chapterId, pageIndex);
    if (s != m_stripPages.lastKey() || m_stripPages.last().lines.isEmpty())
        return false;
    const int n = orderOf(m_stripPages.last().lines.last().chapterId);
    for (int i = n + 1; m_chapterAtIndex.contains(i); ++i) {
        if (!laidOutWithoutLines(i))
            return false;
    }
    return true;
}

LayoutPlan ContinuousStrip::plan(const QString &readingChapter, int readingPage, int behind, int ahead) const
{
    LayoutPlan plan;
    // A reading chapter that is not laid out is requested before anything else.
    if (!isLaidOut(readingChapter)) {
        plan.chaptersToLayout << readingChapter;
        return plan;
    }
    int m = scrollIndexOf(readingChapter, readingPage);
    // When the reading page is not on the strip, the window centres on the first page of the
    // nearest chapter with lines. If there is none, the nearest unlaid-out chapter by order
    // distance is requested, later chapters first.
    if (m == NoScroll) {
        const QString nearest = nearestChapterWithLines(readingChapter);
        if (nearest.isEmpty()) {
            const int o = orderOf(readingChapter);
            for (int j = 1; j < m_chapterOrder.size(); ++j) {
                for (int index : {o + j, o - j}) {
                    const auto it = m_chapterAtIndex.constFind(index);
                    if (it != m_chapterAtIndex.constEnd() && !isLaidOut(*it)) {
                        plan.chaptersToLayout << *it;
                        return plan;
                    }
                }
            }
            return plan;
        }
        m = scrollIndexOf(nearest, 0);
        if (m == NoScroll)
            return plan;
    }
    // The window runs from behind pages before to ahead pages after. Scroll indexes missing from
    // the strip are skipped.
    for (int i = -behind; i <= ahead; ++i) {
        const PageRef ref = pageAtScrollIndex(m + i);
        if (!ref.chapterId.isEmpty())
            plan.pages << ref;
    }
    const int a = m_chapterOrder.value(readingChapter, INT_MIN);
    if (a == INT_MIN || m_stripPages.isEmpty())
        return plan;
    // lo and hi end on the first positions outside the laid-out run, where a chapter, if any,
    // still needs layout.
    int lo = a;
    while (m_chapterAtIndex.contains(lo) && isLaidOut(m_chapterAtIndex.value(lo)))
        --lo;
    int hi = a;
    while (m_chapterAtIndex.contains(hi) && isLaidOut(m_chapterAtIndex.value(hi)))
        ++hi;
    // 64-bit arithmetic keeps m - behind and m + ahead from overflowing. A window past the strip's
    // top requests the chapter before the run, or reports the start when there is no chapter
    // there.
    if (qint64(m) - behind < m_stripPages.firstKey()) {
        if (m_chapterAtIndex.contains(lo))
            plan.chaptersToLayout << m_chapterAtIndex.value(lo);
        else
            plan.reachedStart = true;
    }
    if (m_stripPages.lastKey() < qint64(m) + ahead) {
        if (m_chapterAtIndex.contains(hi))
            plan.chaptersToLayout << m_chapterAtIndex.value(hi);
        else
            plan.reachedEnd = true;
    }
    return plan;
}

// Each strip page appears once, under its owner's key, so a shared page is not listed under the
// other chapter's numbering.
QHash<QString, int> ContinuousStrip::pageSequence() const
{
    QHash<QString, int> sequence;
    sequence.reserve(m_scrollSequence.size());
    for (auto it = m_scrollSequence.constBegin(); it != m_scrollSequence.constEnd(); ++it)
        sequence.insert(RenderPool::makeKey(it->chapterId, it->pageIndex), it.key());
    return sequence;
}
