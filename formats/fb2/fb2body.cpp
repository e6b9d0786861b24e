/*
 * Turns the body elements of an FB2 XML stream into chapters of packed paragraphs, then hands
 * those paragraphs out piece by piece for storage. parseChapters walks each body with
 * walkChildren, which recurses into sections through walkSection; block elements become paragraphs
 * through readBlock and readContainer. A chapter is closed by flushChapter when a nested section
 * starts or its element ends. Titles with no content after them are held in the shared
 * Fb2WalkContext and lead the next chapter, or are emitted alone by flushPendingTitles when the
 * body ends. Limit breaches set flags in the context, and parseChapters turns them into failures;
 * parseUnified then consumes what parseChapters kept.
 */
#include "fb2parser.h"

#include "bookfilecheck.h"
#include "chaptercontentstore.h"
#include "chapterinfo.h"
#include "chapterrecord.h"
#include "fb2xml.h"
#include "keys.h"
#include "novelinfo.h"
#include "paragraphutils.h"

#include <QXmlStreamReader>

namespace {

// Body paragraphs read are packed by this many.
const int PackParagraphs = 1024;

// An image paragraph with an id is enough on its own; any other paragraph counts according to
// trimmedText.
bool hasContent(const QVector<Paragraph> &paragraphs)
{
    for (const Paragraph &p : paragraphs) {
        if ((p.kind == Paragraph::Image && !p.imageId.isEmpty()) || !trimmedText(p))
            return true;
    }
    return false;
}

// An element past the nesting bound: its text as one paragraph, no recursion.
void readFlat(QXmlStreamReader &reader, QVector<Paragraph> &out, int kind,
              const Fb2RunStyle &style)
{
    // The whole subtree's text, up to MaxFlatChars, becomes runs in the inherited style, and one
    // flush turns them into paragraphs of the given kind.
    const QString text = Fb2Xml::boundedText(reader, Fb2Parser::MaxFlatChars);
    Fb2PendingRuns runs;
    Fb2Parser::addText(runs, QStringRef(&text), style);
    Fb2Parser::flushRuns(out, kind, runs);
}

// Headings among the paragraphs of a subtitle get the level in force.
QVector<Paragraph> withHeadingLevel(QVector<Paragraph> &&parts, int level)
{
    for (Paragraph &p : parts) {
        if (p.kind == Paragraph::Heading)
            p.headingLevel = level;
    }
    // parts is a named parameter, so the explicit move keeps the result from being copied.
    return std::move(parts);
}

void appendAll(QVector<Paragraph> &out, QVector<Paragraph> &&more)
{
    // An empty target takes the whole vector; otherwise the elements are added at its end.
    if (out.isEmpty())
        out = std::move(more);
    else
        out += more;
}

// Paragraphs of a notes body are notes of their section.
void markNotes(QVector<Paragraph> &paragraphs, bool notes, const QString &noteId)
{
    // Outside a notes body nothing changes; inside one, headings, images, empty lines and table
    // cells keep their kind, and every other paragraph becomes a Note carrying the section's id.
    if (!notes)
        return;
    for (Paragraph &p : paragraphs) {
        if (p.kind == Paragraph::Heading || p.kind == Paragraph::Image
            || p.kind == Paragraph::EmptyLine || p.kind == Paragraph::TableCell)
            continue;
        p.kind = Paragraph::Note;
        p.footnoteId = noteId;
    }
}

// The trimmed texts of the paragraphs joined by one space.
QString joinedText(const QVector<Paragraph> &paragraphs, bool withLinks)
{
    QStringList parts;
    for (const Paragraph &p : paragraphs) {
        QString text;
        for (const TextChunk &chunk : p.chunks) {
            // Without links, chunks pointing inside the book (href starting with '#') are left
            // out. For example, "Chapter 1" followed by a "[1]" chunk linking to "#n1" gives
            // "Chapter 1".
            if (withLinks || !chunk.anchorHref.startsWith(QLatin1Char('#')))
                text += chunk.text;
        }
        text = text.trimmed();
        if (!text.isEmpty())
            parts << text;
    }
    return parts.join(QLatin1Char(' '));
}

}

QString Fb2Parser::titleText(const QVector<Paragraph> &paragraphs)
{
    // Links inside the book are a title's note markers; a title made only of
    // such links keeps them.
    const QString text = joinedText(paragraphs, false).simplified();
    // A title that is only "[1]" yields nothing without links, so the second pass returns "[1]".
    return text.isEmpty() ? joinedText(paragraphs, true).simplified() : text;
}

void Fb2Parser::flushChapter(Fb2WalkContext &context, const QString &title,
                             QVector<Paragraph> &titleParagraphs, Fb2PackedParagraphs &packedBody,
                             bool &packedContent, QVector<Paragraph> &bodyParagraphs, bool notes,
                             const QString &noteId)
{
    // Packed paragraphs can no longer be inspected, so their content is known only from the flag
    // set while packing.
    const bool content = packedContent || hasContent(bodyParagraphs);
    packedContent = false;
    // Only chapters with content count toward MaxBookChapters, and reaching that limit is recorded
    // as a flag, not an error return.
    if (content && context.chapters.size() >= MaxBookChapters)
        context.tooManyChapters = true;
    // titleParagraphs is left alone here, so the caller's following holdTitles keeps a title that
    // had no body.
    if (context.tooLarge || context.tooManyChapters || !content) {
        // The title waits for content after it, or for the next chapter.
        packedBody = Fb2PackedParagraphs();
        bodyParagraphs.clear();
        return;
    }
    // The titles before the body, pending ones first.
    QVector<Paragraph> titles = std::move(context.pendingTitles);
    titles += titleParagraphs;
    markNotes(titles, notes, noteId);
    // Packed paragraphs were marked while being packed, so only the unpacked remainder is marked
    // here.
    markNotes(bodyParagraphs, notes, noteId);
    // The chapter's counts are differences from these totals. For example, 40 paragraphs held
    // before, then 2 titles, 1500 packed and 30 unpacked paragraphs, give a chapter of 1532.
    const int heldParagraphs = context.content.size();
    const qint64 heldChunks = context.content.chunkCount();
    context.content.append(titles);
    context.content.append(std::move(packedBody));
    context.content.append(bodyParagraphs);
    const int paragraphs = context.content.size() - heldParagraphs;
    context.paragraphs += paragraphs;
    const QString name = title.trimmed();
    // A blank title falls back to the text of the held titles.
    context.chapters.append(Fb2Chapter{name.isEmpty() ? context.pendingTitle : name, paragraphs,
                                       context.content.chunkCount() - heldChunks});
    context.pendingTitles.clear();
    context.pendingTitle.clear();
    titleParagraphs.clear();
    bodyParagraphs.clear();
}

// Held titles pile up across empty sections, but pendingTitle is replaced only by a non-empty
// text, so the latest named title names the next chapter.
void Fb2Parser::holdTitles(Fb2WalkContext &context, QVector<Paragraph> &titleParagraphs)
{
    if (titleParagraphs.isEmpty())
        return;
    const QString text = titleText(titleParagraphs);
    if (!text.isEmpty())
        context.pendingTitle = text;
    context.pendingTitles += titleParagraphs;
    titleParagraphs.clear();
}

void Fb2Parser::flushPendingTitles(Fb2WalkContext &context)
{
    // Titles left over at the end of a body become a chapter of their own, under the same limits
    // as any other chapter.
    if (!context.pendingTitles.isEmpty() && context.chapters.size() >= MaxBookChapters)
        context.tooManyChapters = true;
    if (!context.pendingTitles.isEmpty() && !context.tooLarge && !context.tooManyChapters) {
        context.paragraphs += context.pendingTitles.size();
        const qint64 heldChunks = context.content.chunkCount();
        context.content.append(context.pendingTitles);
        context.chapters.append(Fb2Chapter{context.pendingTitle, context.pendingTitles.size(),
                                           context.content.chunkCount() - heldChunks});
    }
    // Clearing in every case keeps one body's titles from heading the next body.
    context.pendingTitles.clear();
    context.pendingTitle.clear();
}

// Handles a direct child of a section. Unknown elements are read as containers; poem and stanza
// make their text Verse. The post-increment gives each table its own number.
void Fb2Parser::readBlock(Fb2WalkContext &context, QXmlStreamReader &reader, const QString &name,
                          QVector<Paragraph> &out, int level, int depth)
{
    const Fb2Images &images = *context.images;
    if (name == QLatin1String("p")) {
        appendAll(out, readParagraph(reader, Paragraph::Body, images, context.styles,
                                     context.bodyStyle, level, depth));
    } else if (name == QLatin1String("subtitle")) {
        appendAll(out, withHeadingLevel(readParagraph(reader, Paragraph::Heading, images,
                                                      context.styles, context.bodyStyle, level,
                                                      depth),
                                        level));
    } else if (name == QLatin1String("empty-line")) {
        out.append(defaultParagraph(Paragraph::EmptyLine));
    } else if (name == QLatin1String("image")) {
        appendParagraph(out, readImage(reader, images));
    } else if (name == QLatin1String("table")) {
        readTable(reader, images, context.styles, context.bodyStyle, out, context.tableCounter++,
                  depth);
    } else {
        const bool verse = name == QLatin1String("poem") || name == QLatin1String("stanza");
        readContainer(reader, images, context.styles, out,
                      verse ? Paragraph::Verse : Paragraph::Body, context.bodyStyle, level,
                      context.tableCounter, depth);
    }
}

void Fb2Parser::readContainer(QXmlStreamReader &reader, const Fb2Images &images,
                              const Fb2StyleSheet &styles, QVector<Paragraph> &out, int kind,
                              const Fb2RunStyle &parentStyle, int level, int &tableCounter,
                              int depth)
{
    // Past MaxNesting the element is read flat, which bounds the recursion depth.
    if (depth >= MaxNesting) {
        readFlat(reader, out, kind, parentStyle);
        return;
    }
    const QString containerName = reader.name().toString();
    // The container's style is built from the parent style and the element's attributes, and its
    // children inherit it.
    const Fb2RunStyle style =
        elementStyle(styles, containerName, reader.attributes(), parentStyle, level);
    Fb2PendingRuns runs;
    // Loose text is collected as runs and flushed before each child element, so it keeps its place
    // among the children's paragraphs.
    while (Fb2Xml::nextInside(reader, containerName)) {
        if (reader.isCharacters()) {
            addText(runs, reader.text(), style);
            continue;
        }
        if (!reader.isStartElement())
            continue;
        flushRuns(out, kind, runs);
        // Once the paragraph limit is passed, the rest of the container is drained so the reader
        // still ends at the container's end tag.
        if (out.size() > MaxBookParagraphs) {
            // The book is refused: the rest of the container is only read past.
            while (Fb2Xml::nextInside(reader, containerName)) {
            }
            return;
        }
        const QStringRef name = reader.name();
        // Only the section's start tag is dropped; the loop goes on with the tokens inside it.
        if (name == QLatin1String("section"))
            continue;
        if (name == QLatin1String("p") || name == QLatin1String("v")
            || name == QLatin1String("subtitle") || name == QLatin1String("text-author")
            || name == QLatin1String("date")) {
            // v becomes Verse and subtitle becomes Heading. Any other element takes the
            // container's kind, so a p inside a poem is Verse.
            const int partKind = name == QLatin1String("v") ? int(Paragraph::Verse)
                : name == QLatin1String("subtitle")        ? int(Paragraph::Heading)
                                                           : kind;
            QVector<Paragraph> parts =
                readParagraph(reader, partKind, images, styles, style, level, depth);
            appendAll(out, name == QLatin1String("subtitle")
                               ? withHeadingLevel(std::move(parts), level)
                               : std::move(parts));
        } else if (name == QLatin1String("empty-line")) {
            out.append(defaultParagraph(Paragraph::EmptyLine));
        } else if (name == QLatin1String("image")) {
            appendParagraph(out, readImage(reader, images));
        } else if (name == QLatin1String("table")) {
            readTable(reader, images, styles, style, out, tableCounter++, depth);
        } else if (name == QLatin1String("title")) {
            // A title is read into its own vector one level deeper. Its text paragraphs are then
            // forced to Heading at this level, while images and empty lines keep their kind.
            QVector<Paragraph> title;
            readContainer(reader, images, styles, title, Paragraph::Heading, style, level,
                          tableCounter, depth + 1);
            for (Paragraph &p : title) {
                if (p.kind == Paragraph::Image || p.kind == Paragraph::EmptyLine)
                    continue;
                p.kind = Paragraph::Heading;
                p.headingLevel = level;
            }
            appendAll(out, std::move(title));
        } else {
            const bool verse = name == QLatin1String("poem") || name == QLatin1String("stanza");
            readContainer(reader, images, styles, out, verse ? int(Paragraph::Verse) : kind,
                          style, level, tableCounter, depth + 1);
        }
    }
    flushRuns(out, kind, runs);
}

void Fb2Parser::walkSection(Fb2WalkContext &context, QXmlStreamReader &reader, int depth,
                            bool notes)
{
    const QString sectionId = attributeValue(reader.attributes(), QStringLiteral("id"));
    // Levels are capped at 6: a section at depth 1 has level-1 titles and level-2 subtitles, and
    // one at depth 8 has 6 for both. The section id becomes the note id.
    walkChildren(context, reader, QStringLiteral("section"), QString(), qMin(depth, 6),
                 qMin(depth + 1, 6), depth, notes, sectionId);
}

void Fb2Parser::walkChildren(Fb2WalkContext &context, QXmlStreamReader &reader,
                             const QString &element, QString title, int titleLevel,
                             int blockLevel, int depth, bool notes, const QString &noteId)
{
    // These hold the current chapter's titles, its packed body, whether that packed body has
    // content, and its still-unpacked body.
    QVector<Paragraph> titleParagraphs;
    Fb2PackedParagraphs packedBody;
    bool packedContent = false;
    QVector<Paragraph> bodyParagraphs;
    while (Fb2Xml::nextInside(reader, element)) {
        if (!reader.isStartElement())
            continue;
        const QString name = reader.name().toString();
        if (name == QLatin1String("section")) {
            // A nested section ends the chapter of text before it. Titles left without content are
            // held so they lead the nested section's first chapter.
            flushChapter(context, title, titleParagraphs, packedBody, packedContent,
                         bodyParagraphs, notes, noteId);
            holdTitles(context, titleParagraphs);
            if (depth >= MaxNesting)
                readFlat(reader, bodyParagraphs, Paragraph::Body, context.bodyStyle);
            else
                walkSection(context, reader, depth + 1, notes);
        } else if (name == QLatin1String("title")) {
            // Several title elements add to the same title paragraphs, and each non-empty text
            // replaces the chapter name.
            readContainer(reader, *context.images, context.styles, titleParagraphs,
                          Paragraph::Heading, context.bodyStyle, titleLevel, context.tableCounter,
                          depth + 1);
            const QString text = titleText(titleParagraphs);
            if (!text.isEmpty())
                title = text;
        } else {
            readBlock(context, reader, name, bodyParagraphs, blockLevel, depth + 1);
            // A long section is held packed.
            if (bodyParagraphs.size() >= PackParagraphs) {
                packedContent = packedContent || hasContent(bodyParagraphs);
                markNotes(bodyParagraphs, notes, noteId);
                packedBody.append(bodyParagraphs);
                bodyParagraphs.clear();
            }
        }
        // Everything counted, including held titles, is checked against the book limit. On a
        // breach the buffers are dropped to free memory, and later flushes discard their input
        // because tooLarge is set.
        if (context.paragraphs + packedBody.size() + bodyParagraphs.size()
                + titleParagraphs.size() + context.pendingTitles.size()
            > MaxBookParagraphs) {
            context.tooLarge = true;
            packedBody = Fb2PackedParagraphs();
            bodyParagraphs.clear();
            titleParagraphs.clear();
            context.pendingTitles.clear();
        }
    }
    // The element has ended, so the last chapter is closed and any remaining titles are held for
    // whatever follows.
    flushChapter(context, title, titleParagraphs, packedBody, packedContent, bodyParagraphs,
                 notes, noteId);
    holdTitles(context, titleParagraphs);
}

ParseResult Fb2Parser::parseChapters(const QString &filePath, NovelInfo *novel)
{
    if (!novel)
        return failure("FB2 书籍信息为空");
    Fb2BoundedFile file(filePath, MaxTextRunBytes);
    if (!file.open(QIODevice::ReadOnly))
        return failure("无法读取 FB2 文件");
    // The size check rejects files over MaxFileBytes before any XML is read.
    if (file.fileSize() > MaxFileBytes)
        return failure("FB2 文件过大（超过 512 MiB）");

    Fb2WalkContext context;
    context.images = &images;
    parseStylesheet(context.styles, styleSheetText);

    QXmlStreamReader reader(&file);
    // Every body in document order is walked with the same context, so the chapters of a notes
    // body follow those of the main body.
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement())
            continue;
        if (reader.name() == QLatin1String("binary")) {
            // Read by the book step.
            reader.skipCurrentElement();
            continue;
        }
        if (reader.name() != QLatin1String("body"))
            continue;
        context.bodyStyle = bodyStyle(context.styles, reader.attributes());
        const QString bodyName = attributeValue(reader.attributes(), QStringLiteral("name"));
        // The body name is compared without case, so "Notes" counts as well.
        const bool notes = bodyName.compare(QLatin1String("notes"), Qt::CaseInsensitive) == 0
            || bodyName.compare(QLatin1String("comments"), Qt::CaseInsensitive) == 0;
        // The body's name is the first chapter's title unless a title element replaces it, and
        // text before any section forms that chapter.
        walkChildren(context, reader, QStringLiteral("body"), bodyName, 1, 1, 0, notes, QString());
        flushPendingTitles(context);
    }
    // Errors are checked in a fixed order: XML structure, paragraph limit, chapter limit, then no
    // chapters at all.
    if (reader.hasError())
        return failure("FB2 正文 XML 结构无效");
    if (context.tooLarge)
        return failure("FB2 段落过多");
    if (context.tooManyChapters)
        return ParseResult::failed(BookFileCheck::tooManyChapters());
    if (context.chapters.isEmpty())
        return failure("FB2 中没有可阅读正文");

    const QString bookId = novel->id();
    const QString now = currentTimeString();
    QVector<ChapterInfo *> chapters;
    // The content stays in the parser for parseUnified, and the moved-from context member is reset
    // to an empty store.
    chapterContent = std::move(context.content);
    context.content = Fb2PackedParagraphs();
    chapterParagraphCounts.clear();
    chapterParagraphCounts.reserve(context.chapters.size());
    chapterChunkCounts.clear();
    chapterChunkCounts.reserve(context.chapters.size());
    chapters.reserve(context.chapters.size());
    for (int i = 0; i < context.chapters.size(); ++i) {
        const Fb2Chapter &chapter = context.chapters.at(i);
        // Chapter ids are the book id plus "_fb2_" and the index, and an empty title becomes a
        // number counted from 1.
        ChapterInfo *info = newChapterRecord(
            bookId + QStringLiteral("_fb2_") + QString::number(i), bookId, i,
            chapter.title.isEmpty() ? translated("第 %1 章").arg(i + 1) : chapter.title, bookPath, now);
        // Each chapter is linked both ways to the one before it.
        if (!chapters.isEmpty()) {
            ChapterInfo *previous = chapters.last();
            previous->setNextChapter(info->id());
            info->setPrevChapter(previous->id());
        }
        chapters.append(info);
        chapterParagraphCounts.append(chapter.paragraphs);
        chapterChunkCounts.append(chapter.chunks);
    }
    return ParseResult::ofChapters(chapters);
}

bool Fb2Parser::parseUnified(const QVector<ChapterInfo *> &chapters, const QString &novelId,
                             UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao)
{
    // The counts kept by parseChapters must line up with the chapters given, one for one;
    // otherwise nothing is stored.
    if (chapters.size() != chapterParagraphCounts.size())
        return false;
    // Nested in the import's own transaction: kept only when the whole import commits.
    // Decoded a piece at a time: the whole chapter is never held as paragraphs.
    // Chapters are stored in order, each taking its paragraphs from the front.
    int current = -1;
    // current and left track which chapter is being served and how many of its paragraphs remain.
    // The lambdas capture them by reference, so they are valid only during storeChapterPieces.
    int left = 0;
    ChapterPieceSource source;
    source.paragraphCount = [this](int i) { return qint64(chapterParagraphCounts.at(i)); };
    source.chunkCount = [this](int i) { return chapterChunkCounts.at(i); };
    source.nextPiece = [&](int i, int count) {
        if (i != current) {
            current = i;
            left = chapterParagraphCounts.at(i);
        }
        // The cap keeps a request from reaching into the next chapter. For example, a
        // 1500-paragraph chapter requested 1024 at a time gives 1024 and then 476.
        const int take = qMin(count, left);
        left -= take;
        return chapterContent.takeFront(take);
    };
    const bool stored =
        storeChapterPieces(chapters, novelId, paragraphDao, chunkDao, source);
    // The content and counts are dropped whether storing succeeded or not.
    chapterContent = Fb2PackedParagraphs();
    chapterParagraphCounts.clear();
    chapterChunkCounts.clear();
    return stored;
}
