// The table-of-contents readers of EpubChapterParser: the EPUB 3 navigation
// document and the EPUB 2 NCX, both turned into a flat entry list in document
// order. Nesting deeper than MaxTocDepth is skipped and the list stops at
// MaxTocEntries, so a hostile document costs at most one linear read.

#include "epubarchive.h"
#include "epubchapterparser.h"
#include "htmlentityresolver.h"
#include "xmltext.h"

#include <QXmlStreamReader>

namespace {

// Every reader checks this before or right after each append, so no list grows past MaxTocEntries.
bool full(const QVector<EpubTocEntry> &entries)
{
    return entries.size() >= EpubChapterParser::MaxTocEntries;
}

// A link's label, read up to its end tag: its text, or, when it holds none,
// the alt texts of its pictures (a contents list of pictures names its
// entries so).
QString linkLabel(QXmlStreamReader &reader)
{
    QString text;
    QStringList alts;
    // depth counts the link's own element as 1, so the loop ends on its matching end tag and the
    // text of nested elements is included.
    for (int depth = 1; depth > 0 && !reader.atEnd();) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            if (reader.name().compare(QLatin1String("img"), Qt::CaseInsensitive) == 0) {
                const QString alt = reader.attributes().value(QLatin1String("alt")).toString().simplified();
                if (!alt.isEmpty())
                    alts.append(alt);
            }
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::Characters:
        case QXmlStreamReader::EntityReference:
            text += reader.text();
            break;
        default:
            break;
        }
    }
    text = text.simplified();
    // Text wins over alts: a link reading Part with an img alt Cover gives Part; one with only
    // alts One and Two gives One Two. Either way the result is capped.
    return capEpubTitle(text.isEmpty() ? alts.join(QLatin1Char(' ')) : text);
}

}

// Version 3 tries the navigation document first and the NCX only when that added nothing; any
// other version, empty included, goes the other way. before marks entries already present, so only
// what this call adds is judged.
void EpubChapterParser::readToc(EpubArchive &zip, const QString &version, const QString &ncxPath,
                                const QString &navPath, QVector<EpubTocEntry> &entries)
{
    const auto readNcx = [&] {
        const QString text = zip.readText(ncxPath);
        if (!text.isEmpty())
            parseNcx(text, ncxPath, entries);
    };
    const int before = entries.size();
    if (version.startsWith(QLatin1Char('3'))) {
        if (!navPath.isEmpty())
            parseNav(zip, navPath, entries);
        if (entries.size() == before && !ncxPath.isEmpty())
            readNcx();
    } else {
        if (!ncxPath.isEmpty())
            readNcx();
        if (entries.size() == before && !navPath.isEmpty())
            parseNav(zip, navPath, entries);
    }
}

// Only the first navMap is read, and reading stops at its end. A parse error met up to there
// discards every entry this call added. Paths are resolved against the NCX location only once
// parsing has succeeded.
void EpubChapterParser::parseNcx(const QString &ncxText, const QString &ncxPath,
                                 QVector<EpubTocEntry> &entries)
{
    const int first = entries.size();
    HtmlEntityResolver entities;
    QXmlStreamReader reader(ncxText);
    reader.setEntityResolver(&entities);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement
            && reader.name() == QLatin1String("navMap")) {
            parseNavMap(reader, entries, QString());
            break;
        }
    }
    if (reader.hasError()) {
        entries.resize(first);
        return;
    }
    for (int i = first; i < entries.size(); ++i)
        entries[i].path = resolveEpubHref(entries.at(i).path, ncxPath);
}

void EpubChapterParser::parseNavMap(QXmlStreamReader &reader, QVector<EpubTocEntry> &entries,
                                    const QString &parentTitle)
{
    // Stops at the navMap end tag, at the cap or at the end of input; each top-level navPoint
    // starts at depth 1 under the given parent title.
    while (!reader.atEnd() && !full(entries)) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement && reader.name() == QLatin1String("navPoint"))
            parseNavPoint(reader, entries, parentTitle, 1);
        else if (token == QXmlStreamReader::EndElement && reader.name() == QLatin1String("navMap"))
            break;
    }
}

void EpubChapterParser::parseNavPoint(QXmlStreamReader &reader, QVector<EpubTocEntry> &entries,
                                      const QString &parentTitle, int depth)
{
    QString label;
    QString path;
    QString anchor;
    // emitted keeps each point to one append, whether it is triggered by the first child navPoint
    // or by the end tag.
    bool emitted = false;
    // A point without a label or a target is left out; its children are not.
    const auto emitEntry = [&] {
        if (emitted || label.isEmpty() || path.isEmpty() || full(entries))
            return;
        entries.append({label, path, anchor, parentTitle});
        emitted = true;
    };

    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::EndElement && reader.name() == QLatin1String("navPoint"))
            break;
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QStringRef name = reader.name();
        if (name == QLatin1String("navLabel")) {
            // Its text, or the alt text of a label made of a picture.
            label = linkLabel(reader);
        } else if (name == QLatin1String("content")) {
            const QString src = reader.attributes().value(QLatin1String("src")).toString();
            // The target is split at the first #: ch1.xhtml#s2 gives path ch1.xhtml and the anchor
            // from epubHrefAnchor. Paths stay relative to the NCX until parseNcx resolves them.
            const int hash = src.indexOf(QLatin1Char('#'));
            path = hash < 0 ? src : src.left(hash);
            anchor = epubHrefAnchor(src);
        } else if (name == QLatin1String("navPoint")) {
            // Emitting before the first child puts a parent ahead of its children. A point whose
            // label or target comes only after a child is appended after its children.
            emitEntry();
            // At MaxTocDepth a nested point is skipped with all its descendants, which bounds
            // recursion at 32 levels.
            if (depth >= MaxTocDepth)
                reader.skipCurrentElement();
            else
                parseNavPoint(reader, entries, joinEpubTitle(parentTitle, label), depth + 1);
            // Returning at the cap leaves the reader inside the navPoint; parseNavMap also stops
            // on full, so nothing more is read.
            if (full(entries))
                return;
        }
    }
    emitEntry();
}

void EpubChapterParser::parseNav(EpubArchive &zip, const QString &navPath,
                                 QVector<EpubTocEntry> &entries)
{
    const QString text = zip.readText(navPath);
    if (text.isEmpty())
        return;
    // Only when the strict parse fails, having restored the entries, is the text repaired and
    // parsed once more; a second failure again adds nothing.
    if (!parseNavText(text, navPath, entries)) {
        // Hand-made navigation documents are as often not well-formed as chapters.
        const QString repaired = repairHtmlToXhtml(text);
        if (!repaired.isEmpty())
            parseNavText(repaired, navPath, entries);
    }
}

bool EpubChapterParser::parseNavText(const QString &text, const QString &navPath,
                                     QVector<EpubTocEntry> &entries)
{
    const int first = entries.size();
    HtmlEntityResolver entities;
    QXmlStreamReader reader(text);
    reader.setEntityResolver(&entities);
    // Scans nav elements until the first whose type lists toc among its space-separated tokens.
    // Attributes are matched by local name, so epub:type counts. Only that nav's links are read.
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement
            || reader.name() != QLatin1String("nav"))
            continue;
        QString type;
        for (const QXmlStreamAttribute &attribute : reader.attributes()) {
            if (attribute.name() == QLatin1String("type")) {
                type = attribute.value().toString();
                break;
            }
        }
        // Landmarks and page lists are other nav elements.
        if (type.split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(QLatin1String("toc"))) {
            parseNavList(reader, navPath, entries);
            break;
        }
    }
    // An error anywhere read rolls back to the entries before this call, so the repaired retry
    // does not duplicate them.
    if (!reader.hasError())
        return true;
    entries.resize(first);
    return false;
}

void EpubChapterParser::parseNavList(QXmlStreamReader &reader, const QString &navPath,
                                     QVector<EpubTocEntry> &entries)
{
    int depth = 0;          // open ol elements
    // Per level, the titles of the enclosing links joined down to it, no
    // longer than a title keeps: each entry's parent title is then one
    // lookup, however deep and long its ancestors are.
    QStringList ancestors;
    const auto below = [&ancestors](const QString &title) {
        const QString joined = ancestors.isEmpty() ? title : ancestors.last() + QStringLiteral(" - ") + title;
        // One character past the limit is kept so capEpubTitle still cuts the joined text, while
        // deep nesting never builds longer strings.
        return joined.left(MaxTitleLength + 1);
    };
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        const QStringRef name = reader.name();
        if (token == QXmlStreamReader::EndElement) {
            if (name == QLatin1String("nav"))
                return;
            if (name == QLatin1String("ol") && depth > 0) {
                // Closing a list drops the titles of this level and deeper, so the next link
                // outside it takes its parent from what remains.
                while (ancestors.size() >= depth)
                    ancestors.removeLast();
                --depth;
            }
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        if (name == QLatin1String("ol")) {
            ++depth;
            continue;
        }
        // Links outside any ol, such as a heading link, are ignored.
        if (name != QLatin1String("a") || depth < 1)
            continue;
        // Links nested deeper than MaxTocDepth lists are skipped whole; their ol tags still move
        // depth, so later closes balance.
        if (depth > MaxTocDepth) {
            reader.skipCurrentElement();
            continue;
        }
        const QString href = reader.attributes().value(QLatin1String("href")).toString();
        const QString text = linkLabel(reader);
        // A link lacking href or label is left out, and its level gets no title of its own; deeper
        // links fill that level with below(QString()).
        if (href.isEmpty() || text.isEmpty())
            continue;
        while (ancestors.size() >= depth)
            ancestors.removeLast();
        // Levels without a link of their own are filled so that ancestors.last() is always the
        // parent level. A link at depth 3 under only a depth-1 link A gets the filler A -  and
        // parent title A - .
        while (ancestors.size() < depth - 1)
            ancestors.append(below(QString()));
        // Each path is resolved against navPath as it is added.
        entries.append({text, resolveEpubHref(href, navPath), epubHrefAnchor(href),
                        capEpubTitle(ancestors.isEmpty() ? QString() : ancestors.last())});
        // This link's joined title is the parent of deeper links until its level closes.
        ancestors.append(below(text));
        if (full(entries))
            return;
    }
}
