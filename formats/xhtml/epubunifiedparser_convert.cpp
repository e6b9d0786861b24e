/*
 * Converts one XHTML document into unified paragraphs in a single streaming pass over
 * QXmlStreamReader, with all state held in one XhtmlConvertState per call. convertOnce drives the
 * token loop. startElement tracks depth, skipped subtrees, switch/case choice, style sheets,
 * anchors, hidden content and footnotes, then passes visible elements to dispatchElement, which
 * opens paragraphs, tables, list items, images and inline runs. endElement unwinds every stack by
 * depth, so whatever an element pushed is popped when its depth closes. Table cells are collected
 * as paragraphs and rebuilt into full rows by endTable, and a document that is not well-formed
 * gets one retry after HTML repair.
 */
#include "epubunifiedparser.h"

#include "htmlentityresolver.h"
#include "xmlelementtext.h"
#include "xmltext.h"

#include <QDebug>
#include <QFileInfo>
#include <QUrl>
#include <QXmlStreamReader>

namespace {

// epub:type is recognised by this namespace URI, not by its prefix.
const QString epubNamespace = QStringLiteral("http://www.idpf.org/2007/ops");
constexpr int MaxDocumentParagraphs = XhtmlConvertState::MaxParagraphs;
constexpr qint64 MaxDocumentCharacters = XhtmlConvertState::MaxCharacters;
// Spans beyond this are mistakes, not tables; a cap keeps rows bounded.
constexpr int MaxCellSpan = 64;

// Kinds of block element. Every caller passes lower-cased names, so the table keys are lower-case.
enum class Block { None, Container, Heading, ListItem, Quote, Pre, List };

// Which element is a block, and of what sort: the one place that decides it.
Block blockOf(const QString &name)
{
    static const QHash<QString, Block> table{
        {"p", Block::Container}, {"div", Block::Container}, {"body", Block::Container},
        {"dt", Block::Container}, {"dd", Block::Container}, {"section", Block::Container},
        {"article", Block::Container}, {"center", Block::Container}, {"figure", Block::Container},
        {"figcaption", Block::Container}, {"aside", Block::Container}, {"header", Block::Container},
        {"footer", Block::Container}, {"nav", Block::Container}, {"address", Block::Container},
        {"main", Block::Container}, {"hgroup", Block::Container}, {"details", Block::Container},
        {"summary", Block::Container}, {"fieldset", Block::Container}, {"legend", Block::Container},
        {"dialog", Block::Container}, {"search", Block::Container}, {"caption", Block::Container},
        {"h1", Block::Heading}, {"h2", Block::Heading}, {"h3", Block::Heading},
        {"h4", Block::Heading}, {"h5", Block::Heading}, {"h6", Block::Heading},
        {"li", Block::ListItem}, {"blockquote", Block::Quote}, {"pre", Block::Pre},
        {"ul", Block::List}, {"ol", Block::List}, {"dl", Block::List}, {"menu", Block::List},
        {"dir", Block::List}};
    // Any name missing from the table, including every inline element, is Block::None.
    return table.value(name, Block::None);
}

bool isContainerBlock(const QString &name)
{
    return blockOf(name) == Block::Container;
}

// Only h1..h6 count. For example, "h3" gives 3, while "h7", "h10" and "hr" give 0.
int headingLevel(const QString &name)
{
    if (name.size() == 2 && name[0] == QLatin1Char('h') && name[1] >= QLatin1Char('1')
        && name[1] <= QLatin1Char('6'))
        return name[1].unicode() - '0';
    return 0;
}

// Blocks that become part of the cell's text when they appear inside a table cell.
bool isCellBlock(const QString &name)
{
    // Every block kind counts inside a cell, including lists, headings and quotes; each becomes a
    // new line of the cell's text.
    return blockOf(name) != Block::None;
}

bool isBlockEnd(const QString &name)
{
    return isCellBlock(name);
}

// Values of display that make an element a block of its own.
bool isBlockDisplay(const QString &display)
{
    // Values are compared exactly; the caller has already trimmed and lower-cased them.
    // inline-block and inline-flex are not here, so they stay inline.
    return display == QLatin1String("block") || display == QLatin1String("list-item")
        || display == QLatin1String("flex") || display == QLatin1String("grid")
        || display == QLatin1String("table") || display == QLatin1String("flow-root");
}

// list-style-type, or the type named in the list-style shorthand.
QString listStyleType(const ComputedStyle &style)
{
    // The longhand wins over the shorthand.
    const QString type = style.value(QStringLiteral("list-style-type")).trimmed().toLower();
    if (!type.isEmpty())
        return type;
    const QStringList parts = style.value(QStringLiteral("list-style")).toLower().split(
        QLatin1Char(' '), Qt::SkipEmptyParts);
    // The first shorthand token that is neither a position nor an image URL is taken. For example,
    // "square inside" gives "square", and "url(x.png) outside lower-roman" gives "lower-roman".
    for (const QString &part : parts) {
        if (part != QLatin1String("inside") && part != QLatin1String("outside")
            && !part.startsWith(QLatin1String("url(")))
            return part;
    }
    return QString();
}

// The marker of item number n of an ordered list in the given list-style-type;
// empty for none.
QString listMarker(int n, const QString &type)
{
    // A "none" type gives no marker at all, not even the trailing ". ".
    if (type == QLatin1String("none"))
        return QString();
    const bool upper = type.startsWith(QLatin1String("upper"));
    QString text;
    if (n > 0 && (type.endsWith(QLatin1String("-alpha")) || type.endsWith(QLatin1String("-latin")))) {
        // Bijective base 26: 1 is a, 26 is z, 27 is aa. Tracing 28: (27 % 26) gives b, then k = 27
        // / 26 = 1 gives a, so the result is "ab".
        for (int k = n; k > 0; k = (k - 1) / 26)
            text.prepend(QChar('a' + (k - 1) % 26));
    } else if (n > 0 && n < 4000 && type.endsWith(QLatin1String("-roman"))) {
        // Roman numerals only cover 1..3999. For example, 1994 becomes m, cm, xc, iv, which is
        // "mcmxciv".
        static const int values[] = {1000, 900, 500, 400, 100, 90, 50, 40, 10, 9, 5, 4, 1};
        static const char *const digits[] = {"m", "cm", "d", "cd", "c", "xc", "l", "xl", "x", "ix", "v", "iv", "i"};
        for (int k = 0, rest = n; k < 13; ++k) {
            for (; rest >= values[k]; rest -= values[k])
                text += QLatin1String(digits[k]);
        }
    } else {
        // Decimal for every other type, for unknown types, and for 0 or negative numbers, which a
        // reversed list can reach.
        text = QString::number(n);
    }
    // Types starting with "upper" upper-case the text: "upper-roman" with 4 gives "IV. ".
    return (upper ? text.toUpper() : text) + QStringLiteral(". ");
}

// These are counted in skipTextCount rather than skipped by depth: their elements are still
// dispatched, but their text is dropped.
bool isTextSuppressing(const QString &name)
{
    return name == QLatin1String("script") || name == QLatin1String("title")
        || name == QLatin1String("meta") || name == QLatin1String("head");
}

// An image found inside one of these ends the whole media element, so its fallback content is not
// read as well.
bool isMedia(const QString &name)
{
    return name == QLatin1String("object") || name == QLatin1String("picture")
        || name == QLatin1String("video") || name == QLatin1String("audio");
}

bool isInline(const QString &name)
{
    static const QSet<QString> names{"b", "strong", "i", "em", "cite", "u", "ins", "s", "del",
                                     "strike", "sub", "sup", "a", "span", "font"};
    return names.contains(name);
}

// Splits on plain spaces only.
QStringList words(const QString &text)
{
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QString epubTypeOf(const QXmlStreamAttributes &attributes)
{
    // Only the attribute in the EPUB namespace counts; a plain type attribute is ignored.
    for (const QXmlStreamAttribute &a : attributes)
        if (a.name() == QLatin1String("type") && a.namespaceUri() == epubNamespace)
            return a.value().toString();
    return QString();
}

bool isFootnote(const QXmlStreamAttributes &attributes)
{
    // A footnote is recognised by an epub:type of footnote or rearnote, or a role of doc-footnote.
    const QStringList types = words(epubTypeOf(attributes));
    const QStringList roles = words(EpubUnifiedParser::attributeValue(attributes, QStringLiteral("role")));
    return types.contains(QLatin1String("footnote")) || types.contains(QLatin1String("rearnote"))
        || roles.contains(QLatin1String("doc-footnote"));
}

// A "\n" chunk ends the cell's current line unless one already does.
void endCellLine(XhtmlConvertState &s)
{
    // The pending run is flushed first, so the last chunk holds everything written so far before
    // its ending is checked.
    EpubUnifiedParser::flushRun(s);
    QVector<TextChunk> &chunks = s.paragraph.chunks;
    // An empty cell, or a line already ended, gets no extra newline, so nested blocks never stack
    // blank lines.
    if (chunks.isEmpty() || chunks.last().text.endsWith(QLatin1Char('\n')))
        return;
    s.pendingText = QStringLiteral("\n");
    EpubUnifiedParser::flushRun(s);
}

}

// The CSS texts are parsed again on every call.
XhtmlConvertResult EpubUnifiedParser::convertXhtmlFlow(
    const QString &xhtml, const QMap<QString, QString> &cssTexts,
    const QMap<QString, QString> &resources, const QMap<QString, QString> &mediaTypes,
    const QString &documentPath, const QString &baseDir, const QString &imageIdPrefix,
    const QString &startAnchor, const QString &endAnchor)
{
    return convertXhtml(xhtml, CssStyleSheet::parseAll(cssTexts), resources, mediaTypes,
                        documentPath, baseDir, imageIdPrefix, startAnchor, endAnchor);
}

// The public entry points allow one repair retry.
XhtmlConvertResult EpubUnifiedParser::convertXhtml(
    const QString &xhtml, const CssStyleSheetMap &styleSheets,
    const QMap<QString, QString> &resources, const QMap<QString, QString> &mediaTypes,
    const QString &documentPath, const QString &baseDir, const QString &imageIdPrefix,
    const QString &startAnchor, const QString &endAnchor)
{
    return convertOnce(xhtml, styleSheets, resources, mediaTypes, documentPath, baseDir,
                       imageIdPrefix, startAnchor, endAnchor, true);
}

// With no start or end anchor the whole document is read, and only the cut anchors split it.
XhtmlConvertResult EpubUnifiedParser::convertXhtmlCut(
    const QString &xhtml, const CssStyleSheetMap &styleSheets,
    const QMap<QString, QString> &resources, const QMap<QString, QString> &mediaTypes,
    const QString &documentPath, const QString &baseDir, const QString &imageIdPrefix,
    const QStringList &cutAnchors, const XhtmlPictureSources *pictures)
{
    return convertOnce(xhtml, styleSheets, resources, mediaTypes, documentPath, baseDir,
                       imageIdPrefix, QString(), QString(), true, cutAnchors, pictures);
}

XhtmlConvertResult EpubUnifiedParser::convertOnce(
    const QString &xhtml, const CssStyleSheetMap &styleSheets,
    const QMap<QString, QString> &resources, const QMap<QString, QString> &mediaTypes,
    const QString &documentPath, const QString &baseDir, const QString &imageIdPrefix,
    const QString &startAnchor, const QString &endAnchor, bool mayRetry,
    const QStringList &cutAnchors, const XhtmlPictureSources *pictures)
{
    XhtmlConvertState s(styleSheets, resources, mediaTypes, documentPath, baseDir, imageIdPrefix);
    s.pictures = pictures;
    // An empty anchor counts as already found, so the start and end checks below only fail for
    // anchors that were named but never seen.
    s.started = startAnchor.isEmpty();
    s.ended = endAnchor.isEmpty();
    // Held as a set for the per-element id lookups.
    s.cutAnchors = QSet<QString>(cutAnchors.cbegin(), cutAnchors.cend());

    HtmlEntityResolver entities;
    XmlFeed feed(xhtml);
    QXmlStreamReader &reader = feed.reader();
    // The resolver lets HTML named entities through the XML reader.
    reader.setEntityResolver(&entities);
    // The feed is kept in the state so a style element's text can be read straight from it.
    s.feed = &feed;
    // What one document may become is bounded, not only its bytes; the text
    // still being collected counts too, so no paragraph outgrows the bound.
    const auto overBounds = [&s] {
        // Checked before every token, and once more after the loop, so the refusal can fire in the
        // middle of a document.
        return s.output.size() > MaxDocumentParagraphs
            || s.collectedCharacters() > MaxDocumentCharacters
            || s.tooLarge;
    };
    // The message reports only the paragraphs and characters already emitted, even when the text
    // still being collected is what crossed the bound.
    const auto refused = [&s, &reader] {
        XhtmlConvertResult result;
        result.errorMessage = QStringLiteral("文档内容超过上限 (段落 %1, 字符 %2)")
                                  .arg(s.output.size()).arg(s.outputCharacters);
        result.errorLine = reader.lineNumber();
        result.errorColumn = reader.columnNumber();
        result.tooLarge = true;
        return result;
    };
    bool stop = false;
    // stop is only set when the end anchor is reached; any XML error after that point is then
    // ignored.
    while (!stop && !reader.atEnd()) {
        if (overBounds())
            return refused();
        switch (feed.readNext()) {
        case QXmlStreamReader::StartElement:
            startElement(s, reader, startAnchor, endAnchor, stop);
            break;
        case QXmlStreamReader::EndElement:
            endElement(s, reader.name().toString().toLower());
            break;
        case QXmlStreamReader::Characters: {
            const bool switchSkipping = !s.switches.isEmpty() && s.switches.last().skipDepth > 0;
            // Text counts only inside the body, after the start anchor, and outside any
            // suppressed, skipped or unchosen switch branch.
            if (s.inBody && s.started && s.skipTextCount == 0 && s.skipDepth == 0 && !switchSkipping)
                appendText(s, reader.text());
            break;
        }
        default:
            break;
        }
    }

    if (overBounds())
        return refused();
    XhtmlConvertResult result;
    if (!stop && reader.hasError()) {
        // Not well-formed: read by an HTML parser and converted once more. Only
        // such documents pay for the second reading.
        const QString repaired = mayRetry ? repairHtmlToXhtml(xhtml) : QString();
        // The retry passes mayRetry as false, so a document is read at most twice. When repair
        // yields nothing, the XML error is reported.
        if (!repaired.isEmpty()) {
            qInfo().noquote() << "[EpubUnifiedParser] XHTML 不合规，按 HTML 修复:" << documentPath
                              << reader.errorString();
            return convertOnce(repaired, styleSheets, resources, mediaTypes, documentPath, baseDir,
                               imageIdPrefix, startAnchor, endAnchor, false, cutAnchors, pictures);
        }
        result.errorMessage = reader.errorString();
        result.errorLine = reader.lineNumber();
        result.errorColumn = reader.columnNumber();
        return result;
    }
    // A document without a body fails even when it parsed cleanly.
    if (!s.bodySeen) {
        result.errorMessage = QStringLiteral("XHTML 缺少 body 元素");
        return result;
    }
    if (!s.started) {
        result.errorMessage = QStringLiteral("未找到起始锚点: %1").arg(startAnchor);
        return result;
    }
    if (!s.ended) {
        result.errorMessage = QStringLiteral("未找到结束锚点: %1").arg(endAnchor);
        return result;
    }
    // The last open paragraph has not been emitted yet at the end of the stream.
    emitParagraph(s);
    // The document background is copied onto every paragraph.
    if (!s.documentBackground.isEmpty())
        for (Paragraph &p : s.output)
            p.documentBgColor = s.documentBackground;
    result.ok = true;
    result.paragraphs = std::move(s.output);
    // Each cut position is the index of the paragraph where that anchor's part begins.
    result.anchorParagraphs = std::move(s.cutPositions);
    // Only what the paragraphs still name: a cut may have dropped some.
    for (const Paragraph &p : qAsConst(result.paragraphs)) {
        // A picture stays only if an image paragraph still names it.
        const auto picture = s.embeddedPictures.constFind(p.imageId);
        if (p.kind == Paragraph::Image && picture != s.embeddedPictures.cend())
            result.embeddedPictures.insert(p.imageId, picture.value());
    }
    return result;
}

void EpubUnifiedParser::startElement(XhtmlConvertState &s, QXmlStreamReader &reader,
                                     const QString &startAnchor, const QString &endAnchor,
                                     bool &stop)
{
    // The depth is raised before any early return, so the decrement in endElement always matches
    // it.
    ++s.depth;
    // Deeper elements only contribute their text, in their ancestor's style.
    if (s.depth > maxNestingDepth)
        return;
    const QString name = reader.name().toString().toLower();
    // Inside a skipped subtree nothing is read; only the depth is counted, so the skip's end can
    // be found.
    if (s.skipDepth > 0 && s.skipDepth < s.depth)
        return;
    if (!s.switches.isEmpty() && s.switches.last().skipDepth > 0
        && s.switches.last().skipDepth < s.depth)
        return;

    if (name == QLatin1String("switch")) {
        // Each switch pushes a frame. Among its direct children every case is skipped and only the
        // first default is read: <switch><case>A</case><default>B</default></switch> yields B.
        s.switches.append({s.depth, false, 0});
    } else if (!s.switches.isEmpty() && s.depth == s.switches.last().depth + 1
               && (name == QLatin1String("case") || name == QLatin1String("default"))) {
        SwitchFrame &frame = s.switches.last();
        if (name == QLatin1String("default") && !frame.defaultTaken) {
            frame.defaultTaken = true;
        } else {
            frame.skipDepth = s.depth;
            return;
        }
    }

    // An old-style name attribute serves as the id when there is none.
    const QXmlStreamAttributes attributes = reader.attributes();
    QString id = attributeValue(attributes, QStringLiteral("id"));
    if (id.isEmpty())
        id = attributeValue(attributes, QStringLiteral("name"));

    // Links are handled before the body check, so sheets linked from the head apply. The sheet is
    // found by its resolved resource key.
    if (name == QLatin1String("link")) {
        const QString key = lookupResource(attributeValue(attributes, QStringLiteral("href")),
                                           s.resources, s.documentPath, s.baseDir);
        const auto sheet = s.styleSheets.constFind(key);
        if (!key.isEmpty() && sheet != s.styleSheets.cend())
            s.documentSheet.merge(sheet.value());
        return;
    }
    if (name == QLatin1String("style")) {
        const QString text = flatElementText(*s.feed);
        // Sheets pulled in by @import are merged before the block's own text, so the block's own
        // rules come later.
        for (const QString &href : CssStyleSheet::importHrefs(text)) {
            const auto sheet = s.styleSheets.constFind(
                lookupResource(href, s.resources, s.documentPath, s.baseDir));
            if (sheet != s.styleSheets.cend())
                s.documentSheet.merge(sheet.value());
        }
        s.documentSheet.mergeText(text);
        // The depth is taken back here rather than in endElement.
        --s.depth;
        return;
    }
    // The root's id, class, style and bgcolor are kept in the state.
    if (name == QLatin1String("html")) {
        s.htmlId = attributeValue(attributes, QStringLiteral("id"));
        s.htmlClass = attributeValue(attributes, QStringLiteral("class"));
        s.htmlStyle = attributeValue(attributes, QStringLiteral("style"));
        s.htmlBgColor = attributeValue(attributes, QStringLiteral("bgcolor")).trimmed();
        return;
    }
    // A root svg element counts as the body, so a bare SVG document has content.
    if (name == QLatin1String("body") || (name == QLatin1String("svg") && s.depth == 1)) {
        s.inBody = true;
        s.bodySeen = true;
    }
    if (!s.inBody)
        return;

    const ComputedStyle style = elementStyle(s, name, attributes);
    const QString whiteSpace = style.values.value(QStringLiteral("white-space"));
    // The white-space mode is recorded with the style: 0 for normal or nowrap, 2 for pre-line, 1
    // for every other value, so "pre-wrap" gives 1.
    s.styles.append({s.depth, style, s.alignmentStack.size(),
                     whiteSpace.isEmpty() || whiteSpace == QLatin1String("normal")
                             || whiteSpace == QLatin1String("nowrap")
                         ? 0
                         : whiteSpace == QLatin1String("pre-line") ? 2 : 1});

    // The element carrying the end id is not included. An open table is rebuilt first, so its
    // cells read so far still form full rows.
    if (!endAnchor.isEmpty() && id == endAnchor) {
        emitParagraph(s);
        s.paragraphOpen = false;
        // Cells read so far still form full rows.
        if (s.tableStartIndex >= 0)
            endTable(s);
        s.ended = true;
        stop = true;
        return;
    }
    // Only the first element with a given cut id counts.
    if (!id.isEmpty() && !s.cutPositions.contains(id) && s.cutAnchors.contains(id)) {
        if (s.tableStartIndex >= 0) {
            // A table is not split: it goes whole to the chapter the anchor opens.
            s.cutPositions.insert(id, s.tableStartIndex);
        } else {
            // The block the anchor sits in goes on in the new chapter in its own style.
            emitParagraph(s);
            // The text is emitted and cleared, but the paragraph's kind and block style carry on
            // into the new chapter.
            s.paragraph.chunks.clear();
            s.atLineStart = true;
            s.cutPositions.insert(id, s.output.size());
        }
    }
    // Before the start anchor nothing is converted. The style entry above is still pushed, so
    // endElement stays balanced.
    if (!s.started) {
        if (id.isEmpty() || id != startAnchor)
            return;
        s.started = true;
    }

    // Hidden content is not read; a hidden footnote is still the note a reference opens.
    s.display = style.values.value(QStringLiteral("display"));
    // The display value is kept in the state for dispatchElement.
    if (!s.display.isEmpty())
        s.display = s.display.trimmed().toLower();
    // The body itself is never treated as hidden.
    const bool hidden = (s.display == QLatin1String("none")
                         || attributes.hasAttribute(QLatin1String("hidden")))
        && name != QLatin1String("body");
    // Inside a note only a hidden element needs to know whether it is one.
    const bool footnote = (hidden || s.footnoteDepth == 0) && isFootnote(attributes);
    // A hidden subtree is skipped by depth until its end.
    if (hidden && !footnote) {
        s.skipDepth = s.depth;
        return;
    }

    // The outermost note opens a Note paragraph. footnoteDepth marks where the note ends; notes
    // nested inside it add nothing.
    if (s.footnoteDepth == 0 && footnote) {
        emitParagraph(s);
        s.paragraph = Paragraph();
        s.paragraph.kind = Paragraph::Note;
        s.paragraph.footnoteId = id;
        s.run = RunStyle();
        s.paragraphOpen = true;
        s.atLineStart = true;
        s.footnoteDepth = s.depth;
        s.footnoteId = id;
    }

    // The run as it was before this element, restored when the element closes.
    const RunStyle before = s.run;
    // Inside SVG only title and desc text is gathered, as the drawing's alternative text.
    if (s.svgDepth > 0) {
        if (name == QLatin1String("title") || name == QLatin1String("desc")) {
            s.svgTextDepth = s.depth;
            if (!s.svgText.trimmed().isEmpty())
                s.svgText += QLatin1Char(' ');
        }
    } else if (isTextSuppressing(name)) {
        ++s.skipTextCount;
    }
    // Only the outermost media element is remembered.
    if (isMedia(name) && s.mediaDepth == 0)
        s.mediaDepth = s.depth;

    // Inside SVG only image elements reach dispatchElement.
    if (s.svgDepth == 0 || name == QLatin1String("image"))
        dispatchElement(s, name, attributes, style, before);

    // A run entry is pushed only when this element changed the run.
    if (s.run != before)
        s.runStyles.append({s.depth, before});
}

void EpubUnifiedParser::dispatchElement(XhtmlConvertState &s, const QString &name,
                                        const QXmlStreamAttributes &attributes,
                                        const ComputedStyle &style, const RunStyle &before)
{
    const auto attr = [&attributes](const char *key) {
        return attributeValue(attributes, QLatin1String(key));
    };
    // A table nested in a cell does not count as being in a table; its cells become lines of the
    // outer cell.
    const bool inTable = s.currentTableId >= 0 && s.nestedTableDepth == 0;
    const bool inCell = s.inTableCell;

    static const QSet<QString> ownLayout{"table", "tr", "td", "th", "thead", "tbody", "tfoot",
                                         "img", "svg", "br", "hr", "math"};
    // Elements whose own handling places them are left out.
    if (!inCell && !s.display.isEmpty() && isBlockDisplay(s.display) && blockOf(name) == Block::None
        && !ownLayout.contains(name)) {
        // An inline element styled as a block starts a paragraph of its own.
        closeParagraph(s, Paragraph::Body, style);
        applyBlockStyle(s.paragraph, style);
        // closeParagraph has just pushed this alignment entry; it is now set to the block's own
        // alignment.
        s.alignmentStack.last() = s.paragraph.alignment;
        s.displayBlocks.append(s.depth);
    }
    if (name == QLatin1String("ol") || name == QLatin1String("ul")) {
        bool ok = false;
        // The list counter starts at 1 when the start attribute is missing or not a number. dl,
        // menu and dir are not pushed.
        const int start = attr("start").trimmed().toInt(&ok);
        const bool reversed = attributes.hasAttribute(QLatin1String("reversed"));
        s.lists.append({s.depth, name == QLatin1String("ol"), ok ? start : 1, reversed,
                        listStyleType(style)});
    }

    if (name == QLatin1String("table")) {
        // A table inside a cell becomes lines of that cell.
        if (inCell) {
            // A table inside a cell is read as lines of that cell.
            ++s.nestedTableDepth;
            endCellLine(s);
            return;
        }
        // Text before the table goes out as its own paragraph, ahead of the table.
        emitParagraph(s);
        s.paragraphOpen = false;
        // One begun before the open one ended, outside its cells, ends it
        // first, as an HTML reader takes it: the cells read so far still form
        // full rows.
        if (s.tableStartIndex >= 0)
            endTable(s);
        // Table ids are numbered in document order.
        s.currentTableId = s.tableCounter++;
        s.currentRow = -1;
        s.currentColumn = 0;
        s.maxColumns = 0;
        s.coveredUntil.clear();
        // Cells are collected from this index on until endTable rebuilds them.
        s.tableStartIndex = s.output.size();
        return;
    }
    // A tr of a nested table does not reach here.
    if (name == QLatin1String("tr") && inTable) {
        ++s.currentRow;
        s.currentColumn = 0;
        return;
    }
    if ((name == QLatin1String("td") || name == QLatin1String("th")) && inTable) {
        closeParagraph(s, Paragraph::TableCell, style);
        s.inTableCell = true;
        s.paragraph.tableId = s.currentTableId;
        // A cell before any tr sits in row 0.
        s.paragraph.tableRow = qMax(s.currentRow, 0);
        // Columns that a cell of a row above still spans are taken.
        while (s.coveredUntil.value(s.currentColumn, -1) >= s.paragraph.tableRow)
            ++s.currentColumn;
        // A missing or malformed span converts to 0 and is bounded to 1..64.
        const int colspan = qBound(1, attr("colspan").trimmed().toInt(), MaxCellSpan);
        const int rowspan = qBound(1, attr("rowspan").trimmed().toInt(), MaxCellSpan);
        // Only row spans mark columns as taken. For example, rowspan=3 at row 0, column 1 sets
        // coveredUntil[1] = 2, so rows 1 and 2 start past column 1.
        for (int c = 0; c < colspan && rowspan > 1; ++c)
            s.coveredUntil.insert(s.currentColumn + c, s.paragraph.tableRow + rowspan - 1);
        s.paragraph.tableColumn = s.currentColumn;
        s.currentColumn += colspan;
        s.paragraph.tableHeader = name == QLatin1String("th");
        // Header cells are bold at weight 700 or more unless the CSS declares a weight.
        if (s.paragraph.tableHeader) {
            s.run.bold = true;
            if (!style.declaredFontWeight)
                s.run.fontWeight = qMax(s.run.fontWeight, 700);
        }
        applyBlockStyle(s.paragraph, style);
        s.alignmentStack.last() = s.paragraph.alignment;
        s.maxColumns = qMax(s.maxColumns, s.currentColumn);
        return;
    }
    // Blocks inside a cell add style and lines to the cell rather than new paragraphs.
    if (inCell && (isCellBlock(name) || name == QLatin1String("hr"))) {
        flushRun(s);
        if (name == QLatin1String("hr")) {
            endCellLine(s);
            return;
        }
        applyRunStyle(s.run, style, false, s.baseFontSize, &s.familyCache);
        applyBlockStyle(s.paragraph, style);
        if (name == QLatin1String("pre"))
            ++s.preDepth;
        return;
    }
    if (isContainerBlock(name)) {
        closeParagraph(s, Paragraph::Body, style);
        applyBlockStyle(s.paragraph, style);
        // The body's background is not put on its paragraph; the document background covers that.
        if (name == QLatin1String("body"))
            s.paragraph.bgColor.clear();
        s.alignmentStack.last() = s.paragraph.alignment;
        return;
    }
    // A heading opens a Heading paragraph carrying its level, with the block style applied on top.
    if (const int level = headingLevel(name)) {
        closeParagraph(s, Paragraph::Heading, style);
        s.paragraph.headingLevel = level;
        applyBlockStyle(s.paragraph, style);
        s.alignmentStack.last() = s.paragraph.alignment;
        return;
    }
    if (name == QLatin1String("li") || name == QLatin1String("blockquote")) {
        const bool quote = name == QLatin1String("blockquote");
        closeParagraph(s, quote ? Paragraph::Body : Paragraph::ListItem, style);
        // The 40-pixel quote margin is set before the block style, so CSS can override it.
        if (quote)
            s.paragraph.marginLeft = 40.0f;
        applyBlockStyle(s.paragraph, style);
        s.alignmentStack.last() = s.paragraph.alignment;
        if (!quote && !s.lists.isEmpty() && s.lists.last().ordered) {
            // Numbers stay with the items: footnote references cite them.
            ListFrame &list = s.lists.last();
            bool ok = false;
            // A value attribute resets the counter for this item and those after it. For example,
            // start=5 with reversed numbers the items 5, 4, 3.
            const int value = attr("value").trimmed().toInt(&ok);
            if (ok)
                list.next = value;
            const QString type = listStyleType(style);
            s.listMarker = listMarker(list.next, type.isEmpty() ? list.type : type);
            s.listMarkerDepth = s.depth;
            list.next += list.reversed ? -1 : 1;
        }
        return;
    }
    if (name == QLatin1String("pre")) {
        closeParagraph(s, Paragraph::Body, style);
        ++s.preDepth;
        s.paragraph.preformatted = true;
        return;
    }
    // In a cell a break is a newline chunk. Elsewhere it ends the open paragraph, reopens one with
    // the same alignment, and adds an EmptyLine paragraph.
    if (name == QLatin1String("br")) {
        if (inCell) {
            flushRun(s);
            s.pendingText = QStringLiteral("\n");
            flushRun(s);
            s.atLineStart = true;
            return;
        }
        if (s.paragraphOpen) {
            const int alignment = s.paragraph.alignment;
            emitParagraph(s);
            openImplicitParagraph(s);
            s.paragraph.alignment = alignment;
        }
        // The empty line is added even when no paragraph is open.
        Paragraph empty;
        empty.kind = Paragraph::EmptyLine;
        s.output.append(empty);
        return;
    }
    // A horizontal rule closes the open paragraph and adds a Rule paragraph.
    if (name == QLatin1String("hr")) {
        emitParagraph(s);
        s.paragraphOpen = false;
        Paragraph rule;
        rule.kind = Paragraph::Rule;
        s.output.append(rule);
        return;
    }
    if (name == QLatin1String("math")) {
        convertMath(s, attributes, before);
        return;
    }

    // An image that cannot be placed falls back to its alt text as inline text.
    bool imageDone = false;
    // When the image is placed inside a media element, the rest of that element is skipped.
    if (name == QLatin1String("img") && !attr("src").isEmpty()) {
        imageDone = addImageParagraph(s, style, attr("src"), attr("type"), attr("alt"),
                                      attr("width"), attr("height"));
        if (imageDone) {
            if (s.mediaDepth > 0)
                s.skipDepth = s.mediaDepth;
        } else if (!attr("alt").isEmpty()) {
            if (!s.paragraphOpen)
                openImplicitParagraph(s);
            s.pendingText += attr("alt");
            s.atLineStart = false;
        }
    } else if (name == QLatin1String("svg")) {
        // The SVG's depth is recorded; the root SVG's own size is kept for drawing the whole
        // document as an image.
        s.svgDepth = s.depth;
        s.svgTextDepth = 0;
        s.svgText.clear();
        if (s.depth == 1) {
            s.rootSvgWidth = attr("width");
            s.rootSvgHeight = attr("height");
        }
        return;
    } else if (name == QLatin1String("image") && s.svgDepth > 0) {
        // A placed SVG image skips the rest of the media element, or of the SVG.
        const QString href = attr("href");
        if (!href.isEmpty()
            && (imageDone = addImageParagraph(s, style, href, attr("type"), attr("alt"),
                                              attr("width"), attr("height"))))
            s.skipDepth = s.mediaDepth > 0 ? s.mediaDepth : s.svgDepth;
    } else if (name == QLatin1String("object") && !attr("data").isEmpty()) {
        // An object's data is placed as an image, and the rest of the media element is skipped.
        if ((imageDone = addImageParagraph(s, style, attr("data"), attr("type"), attr("alt"),
                                           attr("width"), attr("height"))))
            s.skipDepth = s.mediaDepth;
    } else if (name == QLatin1String("video") && !attr("poster").isEmpty()) {
        // A video's poster stands in for it, and the video's own content is skipped.
        if ((imageDone = addImageParagraph(s, style, attr("poster"), QString(), attr("alt"),
                                           attr("width"), attr("height"))))
            s.skipDepth = s.depth;
    }
    if (imageDone)
        return;

    // The run is flushed before it changes, so the earlier text keeps its style.
    if (isInline(name)) {
        flushRun(s);
        if (name == QLatin1String("b") || name == QLatin1String("strong")) {
            s.run.bold = true;
            s.run.fontWeight = 700;
        } else if (name == QLatin1String("i") || name == QLatin1String("em")
                   || name == QLatin1String("cite")) {
            s.run.italic = true;
        } else if (name == QLatin1String("u") || name == QLatin1String("ins")) {
            s.run.underline = true;
        } else if (name == QLatin1String("s") || name == QLatin1String("del")
                   || name == QLatin1String("strike")) {
            s.run.strikethrough = true;
        } else if (name == QLatin1String("sub")) {
            s.run.vertAlign = 2;
        } else if (name == QLatin1String("sup")) {
            s.run.vertAlign = 1;
        } else if (name == QLatin1String("a")) {
            // Note references get no link, and neither do data: URLs.
            const QString href = attr("href");
            // A data: URL leads nowhere in the book, and may be megabytes long.
            if (!href.isEmpty() && !words(epubTypeOf(attributes)).contains(QLatin1String("noteref"))
                && !href.trimmed().startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
                s.run.anchorHref = href;
        }
        applyRunStyle(s.run, style, true, s.baseFontSize, &s.familyCache);
        return;
    }
    // Other elements only start a new run when their style actually changes it.
    RunStyle derived = s.run;
    applyRunStyle(derived, style, true, s.baseFontSize, &s.familyCache);
    if (derived != s.run) {
        flushRun(s);
        s.run = derived;
    }
}

void EpubUnifiedParser::endElement(XhtmlConvertState &s, const QString &name)
{
    // Elements past the nesting bound only lower the depth, mirroring startElement.
    if (s.depth > maxNestingDepth) {
        --s.depth;
        return;
    }
    // The run saved at this depth comes back; text is flushed first if the style differs.
    if (!s.runStyles.isEmpty() && s.runStyles.last().depth == s.depth) {
        const RunStyle restored = s.runStyles.takeLast().style;
        if (restored != s.run)
            flushRun(s);
        s.run = restored;
    }
    // Every alignment an element pushed goes with it, whatever the element was.
    while (!s.styles.isEmpty() && s.styles.last().depth >= s.depth) {
        // Entries are popped down to this depth, and the alignment stack is cut back to the size
        // it had when each was pushed.
        const int alignmentDepth = s.styles.last().alignmentDepth;
        if (s.alignmentStack.size() > alignmentDepth)
            s.alignmentStack.resize(alignmentDepth);
        s.styles.removeLast();
    }
    // Inside an unchosen switch branch only the depth is counted, until the branch's own end.
    if (!s.switches.isEmpty()) {
        SwitchFrame &frame = s.switches.last();
        if (frame.skipDepth > 0) {
            if (frame.skipDepth == s.depth)
                frame.skipDepth = 0;
            --s.depth;
            return;
        }
        if (name == QLatin1String("switch") && frame.depth == s.depth) {
            s.switches.removeLast();
            --s.depth;
            return;
        }
    }
    // The end of a skipped subtree clears the skip, and the media or SVG state it ended.
    if (s.skipDepth > 0) {
        if (s.skipDepth == s.depth) {
            s.skipDepth = 0;
            if (s.mediaDepth == s.depth)
                s.mediaDepth = 0;
        }
        if (name == QLatin1String("svg") && s.svgDepth == s.depth) {
            s.svgDepth = 0;
            s.svgTextDepth = 0;
            s.svgText.clear();
        }
        --s.depth;
        return;
    }
    // closed is the depth of the element now ending; s.depth drops to its parent's.
    const int closed = s.depth--;
    if (!s.inBody)
        return;
    // Before the start anchor only the body's end matters.
    if (!s.started) {
        if (name == QLatin1String("body"))
            s.inBody = false;
        return;
    }
    // The end of a suppressing element lowers its count, never below 0.
    if (s.svgDepth == 0 && isTextSuppressing(name)) {
        if (s.skipTextCount > 0)
            --s.skipTextCount;
        return;
    }

    // Inside a cell, a nested table's row and table ends become line breaks and its cell ends
    // become spaces.
    if (s.nestedTableDepth > 0 && s.inTableCell) {
        if (name == QLatin1String("table"))
            --s.nestedTableDepth;
        if (name == QLatin1String("table") || name == QLatin1String("tr"))
            endCellLine(s);
        else if (name == QLatin1String("td") || name == QLatin1String("th"))
            s.pendingText += QLatin1Char(' ');
        if (name == QLatin1String("table") || name == QLatin1String("tr")
            || name == QLatin1String("td") || name == QLatin1String("th"))
            return;
    }
    // An inline element made a block by display ends its paragraph as a block would.
    const bool displayBlock = !s.displayBlocks.isEmpty() && s.displayBlocks.last() == closed;
    if (displayBlock)
        s.displayBlocks.removeLast();
    if (!s.lists.isEmpty() && s.lists.last().depth == closed)
        s.lists.removeLast();
    if (s.listMarkerDepth == closed) {
        s.listMarker.clear();
        s.listMarkerDepth = 0;
    }
    // A cell is appended even when empty, so its grid position holds for endTable.
    if ((name == QLatin1String("td") || name == QLatin1String("th")) && s.inTableCell) {
        flushRun(s);
        s.output.append(s.paragraph);
        s.paragraphOpen = false;
        s.inTableCell = false;
    } else if (name == QLatin1String("table")) {
        // The end of an outer table triggers the rebuild of its cells into full rows.
        endTable(s);
    } else if (s.inTableCell && isCellBlock(name)) {
        // A block inside a cell ends a line of the cell.
        endCellLine(s);
        if (name == QLatin1String("pre") && s.preDepth > 0)
            --s.preDepth;
    } else if (isBlockEnd(name) || displayBlock) {
        // The end of any block, or of a display-block element, emits the open paragraph.
        emitParagraph(s);
        s.paragraphOpen = false;
        if (name == QLatin1String("pre") && s.preDepth > 0)
            --s.preDepth;
    }

    if (s.svgTextDepth == closed)
        s.svgTextDepth = 0;
    // A root SVG with no separate picture is drawn from the document itself, named by its
    // percent-encoded file name. Otherwise its gathered title and desc text becomes inline text.
    if (name == QLatin1String("svg") && s.svgDepth == closed) {
        const QString text = s.svgText.simplified();
        // An SVG document without a picture of another file is a drawing: the
        // document itself is the image.
        const bool drawn = closed == 1
            && addImageParagraph(s, ComputedStyle(),
                                 QString::fromLatin1(QUrl::toPercentEncoding(
                                     QFileInfo(s.documentPath).fileName())),
                                 QStringLiteral("image/svg+xml"), text, s.rootSvgWidth,
                                 s.rootSvgHeight);
        if (!drawn && !text.isEmpty()) {
            if (!s.paragraphOpen)
                openImplicitParagraph(s);
            if (!s.pendingText.isEmpty())
                s.pendingText += QLatin1Char(' ');
            s.pendingText += text;
            s.atLineStart = false;
        }
        s.svgDepth = 0;
        s.svgTextDepth = 0;
        s.svgText.clear();
    }
    if (isMedia(name) && s.mediaDepth == closed)
        s.mediaDepth = 0;

    // When the note ends, its paragraph is emitted and a fresh one is left closed, so later text
    // does not become part of the note.
    if (s.footnoteDepth > 0 && closed == s.footnoteDepth) {
        if (s.paragraphOpen && s.paragraph.kind == Paragraph::Note) {
            emitParagraph(s);
            s.paragraph = Paragraph();
            s.run = RunStyle();
            s.atLineStart = true;
            s.paragraphOpen = false;
        }
        s.footnoteDepth = 0;
        s.footnoteId.clear();
    }
    if (name == QLatin1String("body"))
        s.inBody = false;
}

// Emits what is open, then opens a new paragraph that inherits the alignment at the stack top and
// pushes its own alignment entry. That entry is popped when the element's style entry unwinds in
// endElement.
void EpubUnifiedParser::closeParagraph(XhtmlConvertState &s, int kind, const ComputedStyle &style)
{
    emitParagraph(s);
    const int alignment = s.alignmentStack.isEmpty() ? 0 : s.alignmentStack.last();
    s.paragraph = Paragraph();
    // Inside a note every kind except a table cell becomes a Note tied to the note's id.
    if (s.footnoteDepth > 0 && kind != Paragraph::TableCell) {
        kind = Paragraph::Note;
        s.paragraph.footnoteId = s.footnoteId;
    }
    s.paragraph.kind = kind;
    s.paragraph.alignment = alignment;
    s.run = inheritedRunStyle(s.run, style);
    applyRunStyle(s.run, style, false, s.baseFontSize, &s.familyCache);
    s.paragraphOpen = true;
    s.atLineStart = true;
    s.alignmentStack.append(alignment);
}

void EpubUnifiedParser::emitParagraph(XhtmlConvertState &s)
{
    // A paragraph that was never opened, or has no text, adds nothing.
    if (!s.paragraphOpen)
        return;
    flushRun(s);
    if (s.paragraph.chunks.isEmpty())
        return;
    // Text that brings its own ideographic-space indent needs none on top of it.
    if (s.paragraph.textIndent == 0.0f && s.paragraph.chunks.first().text.startsWith(QChar(0x3000)))
        s.paragraph.textIndent = Paragraph::ExplicitZeroIndent;
    // Each chunk counts one character on top of its text toward the document bound. The open count
    // is reset because this text is now output.
    s.outputCharacters += s.paragraph.chunks.size();
    for (const TextChunk &chunk : qAsConst(s.paragraph.chunks))
        s.outputCharacters += chunk.text.size();
    s.openCharacters = 0;
    s.output.append(s.paragraph);
}

// Rebuilds the current table's cells into full rows in place. Anything else inside the table keeps
// its order ahead of them. Short rows are padded with empty cells to the widest row, so rows of 3
// and 1 cells become two rows of 3.
void EpubUnifiedParser::endTable(XhtmlConvertState &s)
{
    if (s.tableStartIndex >= 0) {
        const int columns = qMax(s.maxColumns, 1);
        // Everything inside the table that is not one of its cells (a caption, text
        // before the first row) keeps its order ahead of the rows.
        QVector<Paragraph> rebuilt;
        // Keyed by row, then column. A second cell at the same place replaces the first.
        QMap<int, QMap<int, Paragraph>> rows;
        for (int i = s.tableStartIndex; i < s.output.size(); ++i) {
            const Paragraph &p = s.output[i];
            if (p.kind == Paragraph::TableCell && p.tableId == s.currentTableId)
                rows[p.tableRow].insert(p.tableColumn, p);
            else
                rebuilt.append(p);
        }
        // Short rows are padded to the widest: a few wide rows among many must
        // not multiply into more cells than a document may hold.
        if (qint64(rows.size()) * columns > MaxDocumentParagraphs) {
            // Setting tooLarge makes the next bound check refuse the whole document.
            s.tooLarge = true;
            rows.clear();
        }
        for (auto row = rows.cbegin(); row != rows.cend(); ++row) {
            for (int column = 0; column < columns; ++column) {
                Paragraph cell = row.value().value(column);
                cell.kind = Paragraph::TableCell;
                cell.tableId = s.currentTableId;
                cell.tableRow = row.key();
                cell.tableColumn = column;
                cell.tableColumnCount = columns;
                rebuilt.append(cell);
            }
        }
        // The table's part of the output is replaced by the rebuilt one, whether or not there was
        // a table.
        s.output.resize(s.tableStartIndex);
        s.output += rebuilt;
    }
    s.currentTableId = -1;
    s.currentRow = -1;
    s.currentColumn = 0;
    s.maxColumns = 0;
    s.tableStartIndex = -1;
    s.coveredUntil.clear();
}

QString EpubUnifiedParser::attributeValue(const QXmlStreamAttributes &attributes, const QString &name)
{
    // An exact match whose value is empty falls through to the case-insensitive search. For
    // example, ID="x" is found when asking for "id".
    const QStringRef direct = attributes.value(name);
    if (!direct.isEmpty())
        return direct.toString();
    for (const QXmlStreamAttribute &a : attributes)
        if (a.name().compare(name, Qt::CaseInsensitive) == 0)
            return a.value().toString();
    return QString();
}

// Adds quotes only inside start tags. A "<" not followed by a letter, as in "a < b" or an end tag,
// is copied as text. For example, <p class=x id=y> becomes <p class="x" id="y">.
QString EpubUnifiedParser::quoteUnquotedAttributes(const QString &text, bool *changed)
{
    // NEL and no-break space also end an unquoted value.
    const auto isSpace = [](QChar c) {
        return c.isSpace() || c == QChar(0x85) || c == QChar(0xA0);
    };
    bool any = false;
    QString out;
    out.reserve(text.size() + 64);
    const int n = text.size();
    int i = 0;
    // Copies from i up to and including the closing mark, or to the end of the text.
    const auto copyThrough = [&](const QLatin1String &close, int from) {
        // Without a closing mark, the rest of the text is copied as it stands.
        const int end = text.indexOf(close, from);
        const int stop = end < 0 ? n : end + close.size();
        out += text.midRef(i, stop - i);
        i = stop;
    };
    while (i < n) {
        const QChar c = text[i];
        if (c != QLatin1Char('<')) {
            // The text up to the next tag in one piece.
            int next = text.indexOf(QLatin1Char('<'), i);
            if (next < 0)
                next = n;
            out += text.midRef(i, next - i);
            i = next;
            continue;
        }
        const QStringRef rest = text.midRef(i);
        // Comments, CDATA, processing instructions and declarations are copied untouched.
        if (rest.startsWith(QLatin1String("<!--"))) {
            copyThrough(QLatin1String("-->"), i + 4);
            continue;
        }
        if (rest.startsWith(QLatin1String("<![CDATA["))) {
            copyThrough(QLatin1String("]]>"), i + 9);
            continue;
        }
        if (rest.startsWith(QLatin1String("<?"))) {
            copyThrough(QLatin1String("?>"), i + 2);
            continue;
        }
        if (rest.startsWith(QLatin1String("<!"))) {
            copyThrough(QLatin1String(">"), i + 2);
            continue;
        }
        const QChar next = i + 1 < n ? text[i + 1] : QChar();
        const bool letter = (next >= QLatin1Char('A') && next <= QLatin1Char('Z'))
            || (next >= QLatin1Char('a') && next <= QLatin1Char('z'))
            || (next.unicode() > 127 && next.isLetter());
        if (!letter) {
            out += c;
            ++i;
            continue;
        }
        // The tag's closing ">" outside quotes.
        int close = -1;
        // A ">" inside a quoted value does not end the tag.
        QChar quote;
        for (int j = i + 1; j < n; ++j) {
            const QChar t = text[j];
            if (!quote.isNull()) {
                if (t == quote)
                    quote = QChar();
            } else if (t == QLatin1Char('"') || t == QLatin1Char('\'')) {
                quote = t;
            } else if (t == QLatin1Char('>')) {
                close = j;
                break;
            }
        }
        // A tag that is never closed is copied as it stands, along with everything after it.
        if (close < 0) {
            out += text.midRef(i);
            break;
        }
        quote = QChar();
        int j = i;
        while (j < close) {
            const QChar t = text[j];
            out += t;
            ++j;
            if (!quote.isNull()) {
                if (t == quote)
                    quote = QChar();
                continue;
            }
            if (t == QLatin1Char('"') || t == QLatin1Char('\'')) {
                quote = t;
                continue;
            }
            if (t != QLatin1Char('='))
                continue;
            // Spaces after "=" are copied; a value that is already quoted is left alone.
            while (j < close && isSpace(text[j]))
                out += text[j++];
            if (j >= close || text[j] == QLatin1Char('"') || text[j] == QLatin1Char('\''))
                continue;
            int end = j;
            while (end < close && !isSpace(text[end]))
                ++end;
            // A value that runs into "/>" leaves the slash outside the quotes, so <img src=a.png/>
            // becomes <img src="a.png"/>. A value that is only "/" is quoted whole.
            if (end == close && end - 1 > j && text[end - 1] == QLatin1Char('/'))
                --end;
            out += QLatin1Char('"') + text.midRef(j, end - j) + QLatin1Char('"');
            any = true;
            j = end;
        }
        out += text.midRef(close, 1);
        i = close + 1;
    }
    if (changed)
        *changed = any;
    return out;
}
