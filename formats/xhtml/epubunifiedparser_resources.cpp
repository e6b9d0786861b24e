/*
 * Resolves the hrefs in a book's XHTML to resource paths, turns pictures into image paragraphs,
 * and turns MathML into text or a picture. Pictures may be files of the book or data: URLs.
 * addImageParagraph is where these meet. A data: URL goes through decodeDataUrl, which checks the
 * size, the declared type, percent and base64 decoding, and finally the bytes' own signature via
 * sniffedFormat. Any other href goes through lookupResource, which tries keys built by resolveHref
 * and decodeRelativeUrl against the resources map. convertMath reads the whole math element with
 * readMathTree, takes its text from an annotation, then alttext, then mathToText, and offers any
 * picture source to addImageParagraph before falling back to that text. All of it reads and writes
 * one XhtmlConvertState: the output list, the open paragraph, pending text and the embedded
 * picture bytes.
 */
#include "epubunifiedparser.h"
#include "decodeservice.h"
#include "xmlelementtext.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QXmlStreamReader>

namespace {

// 0 when the attribute is not a plain pixel count.
int pixelAttribute(const QString &text)
{
    // Digits with an optional "px" and surrounding spaces, in any case: " 120PX " gives 120, while
    // "50%" or "2em" give 0. A digit run too large for int also gives 0, since toInt fails on it.
    static const QRegularExpression pattern(QStringLiteral("^\\s*([0-9]+)(?:px)?\\s*$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

bool isSupportedImageFormat(const QString &suffix)
{
    // The suffix is compared as Latin-1 bytes with the decoder's format names, so it must already
    // be in that form ("jpeg", not "jpg"). The callers map those names before calling.
    return DecodeService::readableFormats().contains(suffix.toLatin1());
}

// The attribute's media type when it is an image type ("image/png"), else empty.
QString imageMediaType(const QString &type)
{
    static const QRegularExpression pattern(QStringLiteral("^image/[a-z0-9][a-z0-9.+-]*$"));
    // Parameters after ';' are dropped and the case is folded: "Image/PNG; x=1" gives "image/png",
    // while "cover" fails the pattern and gives empty.
    const QString mediaType = type.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    return pattern.match(mediaType).hasMatch() ? mediaType : QString();
}

bool isDataUrl(const QString &href)
{
    return href.trimmed().startsWith(QLatin1String("data:"), Qt::CaseInsensitive);
}

// The format the bytes themselves show, of the picture types a book may
// carry in a data: URL; empty when they show none of them.
QString sniffedFormat(const QByteArray &bytes)
{
    // The binary signatures are tested first; only the drawing test needs the bytes read as text.
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return QStringLiteral("png");
    if (bytes.startsWith("\xff\xd8\xff"))
        return QStringLiteral("jpeg");
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))
        return QStringLiteral("gif");
    // A RIFF container is taken as WebP only when its form type at offset 8 says so.
    if (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP")
        return QStringLiteral("webp");
    // A drawing: markup whose first element is svg, after a declaration,
    // comments or a doctype.
    static const QRegularExpression drawing(QStringLiteral(
        "^(?:\\x{feff})?\\s*(?:<\\?xml[^>]*>\\s*)?(?:(?:<!--.*?-->|<!DOCTYPE[^\\[>]*(?:\\[.*?\\])?\\s*>)\\s*)*<(?:[A-Za-z_][\\w.-]*:)?svg[\\s>/]"),
        QRegularExpression::DotMatchesEverythingOption);
    // Only the first 4096 bytes are read as text, so a large payload is never converted whole. The
    // pattern allows a byte order mark, an XML declaration, comments and a doctype with an
    // internal subset, all before a possibly prefixed svg start tag.
    if (drawing.match(QString::fromUtf8(bytes.left(4096))).hasMatch())
        return QStringLiteral("svg");
    return QString();
}

// %XX escapes decoded; a "%" that starts none stays as it is.
QByteArray percentDecoded(const QByteArray &bytes)
{
    const auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    QByteArray out;
    out.reserve(bytes.size());
    for (int i = 0; i < bytes.size(); ++i) {
        // A '%' needs two hex digits after it. "%4" at the end or "%zz" fail, and the '%' is
        // copied unchanged. For "a%41b", high is 4 and low is 1, so 'A' is written and i skips
        // both digits.
        const int high = bytes.at(i) == '%' && i + 2 < bytes.size() ? hex(bytes.at(i + 1)) : -1;
        const int low = high >= 0 ? hex(bytes.at(i + 2)) : -1;
        if (low < 0) {
            out += bytes.at(i);
            continue;
        }
        out += char(high * 16 + low);
        i += 2;
    }
    return out;
}

// Called with the reader on a start element; it reads through the matching end tag, so the caller
// must not expect that tag again. The first img, image or mglyph in document order fills
// imageSource, src before href, but only while it is still empty. Below maxNestingDepth, deeper
// elements are flattened into text rather than recursed into, which bounds the recursion.
MathNode readMathNode(XmlFeed &feed, QString &imageSource, int level)
{
    QXmlStreamReader &reader = feed.reader();
    MathNode node;
    node.name = reader.name().toString().toLower();
    const QXmlStreamAttributes attributes = reader.attributes();
    node.encoding = EpubUnifiedParser::attributeValue(attributes, QStringLiteral("encoding"));
    if (imageSource.isEmpty()
        && (node.name == QLatin1String("img") || node.name == QLatin1String("image")
            || node.name == QLatin1String("mglyph"))) {
        imageSource = EpubUnifiedParser::attributeValue(attributes, QStringLiteral("src"));
        if (imageSource.isEmpty())
            imageSource = EpubUnifiedParser::attributeValue(attributes, QStringLiteral("href"));
    }
    while (!reader.atEnd()) {
        const auto token = feed.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (level + 1 < EpubUnifiedParser::maxNestingDepth)
                node.children.append(readMathNode(feed, imageSource, level + 1));
            else
                node.text += flatElementText(feed);
        } else if (token == QXmlStreamReader::Characters) {
            // Character data from between child elements is appended here, so node.text holds all
            // of the element's own text but none of its children's.
            node.text += reader.text();
        } else if (token == QXmlStreamReader::EndElement) {
            break;
        }
    }
    return node;
}

// Depth first, with a node's own text before its children's.
void collectNodeText(const MathNode &node, QString &out)
{
    out += node.text;
    for (const MathNode &child : node.children)
        collectNodeText(child, out);
}

// The first TeX or plain-text annotation with text, depth first.
QString annotationText(const MathNode &node)
{
    if (node.name == QLatin1String("annotation") || node.name == QLatin1String("annotation-xml")) {
        const QString encoding = node.encoding.toLower();
        // Any encoding containing "tex" counts, such as "application/x-tex". An annotation with
        // any other encoding is not taken, but its children are still searched.
        if (encoding.contains(QLatin1String("tex")) || encoding == QLatin1String("text/plain")) {
            const QString text = EpubUnifiedParser::mathNodeText(node);
            if (!text.isEmpty())
                return text;
        }
    }
    for (const MathNode &child : node.children) {
        const QString text = annotationText(child);
        if (!text.isEmpty())
            return text;
    }
    return QString();
}

}

// A reference with a scheme (http:, data:, mailto:) gives empty, so only relative references reach
// the lookup. Fragment and query are cut before percent-decoding, so an escaped "%23" survives as
// '#' in the name. Example: "images/a%20b.png#x" gives "images/a b.png".
QString EpubUnifiedParser::decodeRelativeUrl(const QString &href)
{
    if (!QUrl(href, QUrl::TolerantMode).scheme().isEmpty())
        return QString();
    QString text = href;
    const int hash = text.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        text.truncate(hash);
    const int query = text.indexOf(QLatin1Char('?'));
    if (query >= 0)
        text.truncate(query);
    return QUrl::fromPercentEncoding(text.toUtf8());
}

// A leading '/' is taken as relative to the package root. Otherwise the href is joined to the part
// of basePath before its last '/' and then cleaned. Example: href "../img/a.png" with basePath
// "OEBPS/text/ch1.xhtml" gives "OEBPS/img/a.png".
QString EpubUnifiedParser::resolveHref(const QString &href, const QString &basePath)
{
    const QString decoded = decodeRelativeUrl(href);
    if (decoded.isEmpty())
        return QString();
    if (decoded.startsWith(QLatin1Char('/')))
        return decoded.mid(1);
    const QString dir = QFileInfo(basePath).path();
    if (dir.isEmpty() || dir == QLatin1String("."))
        return QDir::cleanPath(decoded);
    return QDir::cleanPath(dir + QLatin1Char('/') + decoded);
}

// Keys are tried from most to least exact, and the first hit wins. The order is: relative to the
// document, relative to baseDir, the decoded href as written, each of these also lower-cased, and
// last the bare file name in lower case. A href with a scheme yields only empty keys, which are
// skipped, so it finds nothing.
QString EpubUnifiedParser::lookupResource(const QString &href, const QMap<QString, QString> &resources,
                                          const QString &documentPath, const QString &baseDir)
{
    if (href.isEmpty())
        return QString();
    const QString fromDocument = resolveHref(href, documentPath);
    const QString fromBase = resolveHref(href, baseDir);
    const QString decoded = decodeRelativeUrl(href);
    const QString keys[] = {fromDocument, fromDocument.toLower(), fromBase, fromBase.toLower(),
                            decoded, decoded.toLower(), QFileInfo(decoded).fileName().toLower()};
    for (const QString &key : keys) {
        if (key.isEmpty())
            continue;
        const auto found = resources.constFind(key);
        if (found != resources.cend())
            return found.value();
    }
    return QString();
}

QString EpubUnifiedParser::pictureFormat(const QString &mediaType)
{
    const QString type = mediaType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    if (!type.startsWith(QLatin1String("image/")))
        return QString();
    // "image/jpg" becomes jpeg and "image/svg+xml" becomes svg. Any other subtype is kept as
    // written and accepted only if the decoder reads it.
    QString format = type.mid(6);
    if (format == QLatin1String("jpg"))
        format = QStringLiteral("jpeg");
    else if (format == QLatin1String("svg+xml"))
        format = QStringLiteral("svg");
    return !format.isEmpty() && isSupportedImageFormat(format) ? format : QString();
}

// Returns either bytes with a format, or empty bytes with a problem text. The checks run cheapest
// first: length, syntax, declared type, decoding, decoded size, then the sniffed format.
EpubUnifiedParser::EmbeddedPicture EpubUnifiedParser::decodeDataUrl(const QString &url)
{
    EmbeddedPicture picture;
    const QString text = url.trimmed();
    if (text.size() > MaxDataUrlCharacters) {
        picture.problem = QStringLiteral("过大 (%1 字符)").arg(text.size());
        return picture;
    }
    const int comma = text.indexOf(QLatin1Char(','));
    if (!text.startsWith(QLatin1String("data:"), Qt::CaseInsensitive) || comma < 0) {
        picture.problem = QStringLiteral("格式错误");
        return picture;
    }
    // data:[<type>][;<parameter>...][;base64],<data>
    const QStringList header = text.mid(5, comma - 5).split(QLatin1Char(';'));
    const QString declared = header.first().trimmed().toLower();
    static const QStringList coreTypes{"image/jpeg", "image/png", "image/gif", "image/webp",
                                       "image/svg+xml"};
    // An empty declared type is reported as text/plain, the data: URL default.
    if (!coreTypes.contains(declared)) {
        picture.problem = QStringLiteral("不是图片 (%1)").arg(declared.isEmpty() ? QStringLiteral("text/plain") : declared);
        return picture;
    }
    // Base64 counts only as the last parameter.
    const bool base64 = header.size() > 1 && header.last().trimmed().compare(QLatin1String("base64"), Qt::CaseInsensitive) == 0;
    const QStringRef payload = text.midRef(comma + 1);
    bool ascii = true;
    for (const QChar c : payload)
        ascii = ascii && c.unicode() < 0x80;
    QByteArray bytes = ascii ? payload.toLatin1() : payload.toUtf8();
    // Percent escapes are undone before base64 decoding, since base64 characters may arrive
    // escaped.
    if (bytes.contains('%'))
        bytes = percentDecoded(bytes);
    if (base64) {
        // Attribute values keep the line breaks of long data as spaces.
        bytes = bytes.simplified().replace(' ', QByteArray());
        // Base64 spends 4 characters on 3 bytes, so text longer than the largest allowed picture
        // could need is refused before it is decoded. The exact byte count is checked after
        // decoding.
        if (!ascii || bytes.size() > (MaxEmbeddedPictureBytes / 3 + 1) * 4) {
            picture.problem = !ascii ? QStringLiteral("base64 数据无效") : QStringLiteral("过大 (%1 字符)").arg(bytes.size());
            return picture;
        }
        const QByteArray::FromBase64Result decoded =
            QByteArray::fromBase64Encoding(bytes, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            picture.problem = QStringLiteral("base64 数据无效");
            return picture;
        }
        bytes = decoded.decoded;
    }
    if (bytes.size() > MaxEmbeddedPictureBytes) {
        picture.problem = QStringLiteral("过大 (%1 字节)").arg(bytes.size());
        return picture;
    }
    // What the bytes are decides, as it does for every picture of the book.
    const QString format = sniffedFormat(bytes);
    // The declared type plays no part here: a URL declared image/png that carries JPEG bytes is
    // kept as jpeg.
    if (format.isEmpty() || !isSupportedImageFormat(format)) {
        picture.problem = QStringLiteral("内容不是图片 (%1 字节)").arg(bytes.size());
        return picture;
    }
    picture.bytes = bytes;
    picture.format = format;
    return picture;
}

// Returns false when nothing was written. In a table cell it returns true once the alt text has
// been added.
bool EpubUnifiedParser::addImageParagraph(XhtmlConvertState &s, const ComputedStyle &style,
                                          const QString &href, const QString &type,
                                          const QString &alt, const QString &width,
                                          const QString &height)
{
    QString imageId;
    QByteArray embedded;
    if (isDataUrl(href)) {
        if (!s.pictures || s.pictures->embeddedPrefix.isEmpty())
            return false;
        EmbeddedPicture picture = decodeDataUrl(href);
        if (picture.bytes.isEmpty()) {
            qWarning().noquote() << "[EpubUnifiedParser] data: 图片无法使用，显示替代文字:"
                                 << s.documentPath << picture.problem << href.trimmed().left(40);
            return false;
        }
        // The id comes from the bytes' MD5, so the same picture embedded twice gets one id and one
        // stored copy. A jpeg takes the suffix "jpg": the prefix, then the hex hash, then ".jpg".
        const QString name = QString::fromLatin1(
            QCryptographicHash::hash(picture.bytes, QCryptographicHash::Md5).toHex());
        imageId = s.pictures->embeddedPrefix + name + QLatin1Char('.')
            + (picture.format == QLatin1String("jpeg") ? QStringLiteral("jpg") : picture.format);
        embedded = std::move(picture.bytes);
    } else {
        QString path = lookupResource(href, s.resources, s.documentPath, s.baseDir);
        if (path.isEmpty())
            return false;
        // A type attribute decides only when it names an image type: calibre's
        // KF8 output turns epub:type into a plain type ("cover", "titlepage").
        QString mediaType = imageMediaType(type);
        // The manifest's media type for the resolved path is used next. The file suffix is used
        // only when the manifest gives no type at all, so a non-image manifest type leaves the
        // suffix empty and leads to the fallback.
        if (mediaType.isEmpty())
            mediaType = s.mediaTypes.value(path).section(QLatin1Char(';'), 0, 0).trimmed().toLower();
        QString suffix;
        if (mediaType.startsWith(QLatin1String("image/")))
            suffix = mediaType.mid(6);
        else if (mediaType.isEmpty())
            suffix = QFileInfo(decodeRelativeUrl(href)).suffix().toLower();
        if (suffix == QLatin1String("jpg"))
            suffix = QStringLiteral("jpeg");
        else if (suffix == QLatin1String("svg+xml"))
            suffix = QStringLiteral("svg");
        if (suffix.isEmpty() || !isSupportedImageFormat(suffix)) {
            // A picture the program cannot read, or no picture: the one its
            // manifest names in its place.
            const QString fallback = s.pictures ? s.pictures->fallbacks.value(path) : QString();
            if (fallback.isEmpty())
                return false;
            // The fallback is found by the resolved path and used as written, without a format
            // check of its own.
            path = fallback;
        }
        imageId = s.imageIdPrefix + path;
    }

    // Here a decoded data: picture is dropped and only its alt text is added, joined to earlier
    // pending text by a space.
    if (s.inTableCell) {
        // Cells hold text only: the picture is named by its alt text.
        if (alt.isEmpty())
            return false;
        if (!s.pendingText.isEmpty())
            s.pendingText += QLatin1Char(' ');
        s.pendingText += alt;
        s.atLineStart = false;
        return true;
    }

    int alignment = 0;
    // An open paragraph that has chunks is emitted, and a fresh one with the same alignment is
    // opened, so the text before and after the picture lands in separate paragraphs. An open but
    // empty paragraph stays open, and the picture takes on its alignment.
    if (s.paragraphOpen) {
        flushRun(s);
        alignment = s.paragraph.alignment;
        if (!s.paragraph.chunks.isEmpty()) {
            s.output.append(s.paragraph);
            openImplicitParagraph(s);
            s.paragraph.alignment = alignment;
        }
    }

    Paragraph image;
    image.kind = Paragraph::Image;
    image.imageId = imageId;
    image.alignment = alignment;
    applyBlockStyle(image, style);
    // Auto margins on both sides centre the picture whatever the alignment; otherwise it is
    // centred only when the inherited alignment is 1.
    if (style.value(QStringLiteral("margin-left")) == QLatin1String("auto")
        && style.value(QStringLiteral("margin-right")) == QLatin1String("auto")) {
        image.alignment = 1;
        image.hCenter = true;
    } else {
        image.hCenter = image.alignment == 1;
    }
    image.imageWidth = pixelAttribute(width);
    image.imageHeight = pixelAttribute(height);
    s.output.append(image);
    // The bytes are stored only once the paragraph exists. A repeated picture overwrites its entry
    // with identical bytes.
    if (!embedded.isEmpty())
        s.embeddedPictures.insert(imageId, embedded);
    return true;
}

// Called on a math start tag, with the math element's frame on top of s.styles; before is the run
// style to restore afterwards.
void EpubUnifiedParser::convertMath(XhtmlConvertState &s, const QXmlStreamAttributes &attributes,
                                    const RunStyle &before)
{
    // A cell holds text only, so a block formula there is read inline.
    const bool block = !s.inTableCell
        && attributeValue(attributes, QStringLiteral("display")).toLower() == QLatin1String("block");
    const QString altText = attributeValue(attributes, QStringLiteral("alttext"));
    QString imageSource = attributeValue(attributes, QStringLiteral("altimg"));
    const ComputedStyle style = s.styles.last().style;
    const MathNode tree = readMathTree(*s.feed, imageSource);
    // The end tag is consumed here, so the element's frame goes now.
    s.styles.removeLast();
    --s.depth;

    // The text is taken from the first TeX or plain-text annotation, then the alttext attribute,
    // then the linear form from mathToText.
    QString text = annotationText(tree);
    if (text.isEmpty())
        text = altText.trimmed().isEmpty() ? mathToText(tree).simplified() : altText.simplified();

    // The picture is tried first, with that text as its alt; if addImageParagraph refuses it, the
    // formula falls back to text.
    const bool asImage = !imageSource.isEmpty()
        && addImageParagraph(s, style, imageSource, QString(), text,
                             attributeValue(attributes, QStringLiteral("width")),
                             attributeValue(attributes, QStringLiteral("height")));
    if (!asImage && !text.isEmpty()) {
        // A block formula closes the current paragraph, writes its text as a paragraph of its own,
        // and then resets the paragraph and run so the following content starts afresh.
        if (block) {
            emitParagraph(s);
            s.paragraphOpen = false;
        }
        if (!s.paragraphOpen)
            openImplicitParagraph(s);
        s.pendingText += text;
        s.atLineStart = false;
        if (block) {
            emitParagraph(s);
            s.paragraph = Paragraph();
            s.run = RunStyle();
            s.paragraphOpen = false;
            s.atLineStart = true;
        }
    }
    // The run style in force before the element is restored, so nothing set inside the formula
    // carries over to the text after it.
    s.run = before;
}

MathNode EpubUnifiedParser::readMathTree(XmlFeed &feed, QString &imageSource)
{
    return readMathNode(feed, imageSource, 0);
}

QString EpubUnifiedParser::mathNodeText(const MathNode &node)
{
    QString text;
    collectNodeText(node, text);
    return text.simplified();
}

// Builds a linear text form bottom up. Each child's form is trimmed, and empty forms are dropped,
// which shifts later parts forward: an msup whose first child has no text uses its second child as
// the base.
QString EpubUnifiedParser::mathToText(const MathNode &node)
{
    QStringList parts;
    for (const MathNode &child : node.children) {
        const QString part = mathToText(child).trimmed();
        if (!part.isEmpty())
            parts << part;
    }
    const QString own = node.text.simplified();
    const QString &name = node.name;
    // Annotations give nothing, so their source text never mixes into the formula.
    if (name == QLatin1String("annotation") || name == QLatin1String("annotation-xml"))
        return QString();
    // For example, an mfrac of "a" and "2" gives "(a)/(2)". With fewer than two parts the element
    // falls through to plain concatenation.
    if (name == QLatin1String("mfrac") && parts.size() >= 2)
        return QStringLiteral("(%1)/(%2)").arg(parts[0], parts[1]);
    if (name == QLatin1String("msqrt"))
        return QStringLiteral("sqrt(%1)").arg(parts.join(QString()));
    // MathML lists the base first and the index second, so an mroot of "x" and "3" gives
    // "root(3,x)".
    if (name == QLatin1String("mroot") && parts.size() >= 2)
        return QStringLiteral("root(%1,%2)").arg(parts[1], parts[0]);
    if (name == QLatin1String("msup") && parts.size() >= 2)
        return parts[0] + QStringLiteral("^(") + parts[1] + QLatin1Char(')');
    if (name == QLatin1String("msub") && parts.size() >= 2)
        return parts[0] + QStringLiteral("_(") + parts[1] + QLatin1Char(')');
    if (name == QLatin1String("msubsup") && parts.size() >= 3)
        return parts[0] + QStringLiteral("_(") + parts[1] + QStringLiteral(")^(") + parts[2]
            + QLatin1Char(')');
    if (name == QLatin1String("mfenced"))
        return QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    if (name == QLatin1String("mtd"))
        return parts.join(QString()) + own;
    if (name == QLatin1String("mtr"))
        return parts.join(QStringLiteral(", "));
    if (name == QLatin1String("mtable"))
        return QLatin1Char('[') + parts.join(QStringLiteral("; ")) + QLatin1Char(']');
    // Any other element gives its own text followed by its children's forms, with no separator.
    return own + parts.join(QString());
}
