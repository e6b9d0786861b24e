/*
 * Converts one spine document to paragraphs through the shared XHTML cut conversion, then turns
 * the paragraph indexes at which the conversion met each asked-for anchor into cut positions.
 * convertEpubItem passes the book-wide context through unchanged. It reports a parse failure as
 * path:line:column: message. Only on success does it fill paragraphs, embedded pictures and
 * anchorStarts.
 */
#include "epubitemconversion.h"

#include "epubunifiedparser.h"

#include <QSet>

#include <algorithm>

QHash<QString, int> cutPositions(const QStringList &anchors, const QHash<QString, int> &met,
                                 int paragraphCount)
{
    // Empty anchors stand for a document's start, and a repeated anchor would cut twice, so both
    // are dropped; the first occurrence keeps its place.
    QStringList distinct;
    QSet<QString> seen;
    for (const QString &anchor : anchors) {
        if (!anchor.isEmpty() && !seen.contains(anchor)) {
            seen.insert(anchor);
            distinct.append(anchor);
        }
    }
    // An anchor the document does not have cuts where the next one that it has does.
    QVector<int> positions(distinct.size());
    int next = paragraphCount;
    // Walking backwards lets a missing anchor take the next met position: anchors a, b, c with met
    // {a:2, c:7} and 10 paragraphs give c 7, b 7, a 2.
    for (int k = distinct.size() - 1; k >= 0; --k) {
        next = met.value(distinct.at(k), next);
        positions[k] = next;
    }
    // Entries out of document order still cut it into consecutive parts.
    std::sort(positions.begin(), positions.end());
    // After sorting, chapter order is kept but positions ascend: met {a:9, b:3} gives positions
    // [9,3], sorted to [3,9], so a cuts at 3 and b at 9.
    QHash<QString, int> cuts;
    for (int k = 0; k < distinct.size(); ++k)
        cuts.insert(distinct.at(k), positions.at(k));
    return cuts;
}

EpubItemConversion convertEpubItem(const QString &text, const EpubConversionContext &context,
                                   const QString &itemPath, const QStringList &anchors)
{
    const XhtmlConvertResult converted = EpubUnifiedParser::convertXhtmlCut(
        text, context.styleSheets, context.archiveIndex, context.manifest, itemPath,
        context.opfPath, context.imageIdPrefix, anchors, &context.pictures);
    EpubItemConversion result;
    result.ok = converted.ok;
    result.tooLarge = converted.tooLarge;
    if (!converted.ok) {
        result.error = QStringLiteral("%1:%2:%3: %4")
                           .arg(itemPath)
                           .arg(converted.errorLine)
                           .arg(converted.errorColumn)
                           .arg(converted.errorMessage);
        return result;
    }
    result.paragraphs = converted.paragraphs;
    result.embeddedPictures = converted.embeddedPictures;
    result.anchorStarts = cutPositions(anchors, converted.anchorParagraphs,
                                       result.paragraphs.size());
    return result;
}
