/*
 * Builds the book record of an EPUB from its package. It finds the OPF through
 * META-INF/container.xml or the first .opf entry and records that path in the data folder. It
 * reads metadata and manifest from the OPF, then picks, converts and saves a cover. readOpf fills
 * the manifest that findCoverImage searches; the chosen href is resolved against the OPF path
 * before convertCover decodes it. A record with defaults comes back when the archive, container or
 * OPF cannot be read; null only when the OPF path file cannot be written or the cover is
 * unavailable.
 */
#include "epubnovelparser.h"

#include "bookauthor.h"
#include "bookrecord.h"
#include "imagedecode.h"
#include "imageutil.h"
#include "epubarchive.h"
#include "epubfiles.h"
#include "logmanager.h"
#include "novelinfo.h"
#include "paths.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QXmlStreamReader>

EpubNovelParser::EpubNovelParser(QObject *parent) : NovelParser(parent) {}

NovelInfo *EpubNovelParser::parseNovel(const QString &filePath)
{
    // Reset on each call so a refusal from an earlier book is not reported for this one.
    m_coverUnavailable = false;
    const QFileInfo file(filePath);
    NovelInfo *novel = newBookRecord(filePath, QStringLiteral("EPUB"));
    // Files go to the write folder when one is set, yet the cover path put in the record still
    // names novel->dataDir().
    const QString dataDir = m_writeDir.isEmpty() ? novel->dataDir() : m_writeDir;
    QDir().mkpath(dataDir);
    // Nothing of an earlier import of this path may be taken for this one's.
    for (const char *stale : {"cover.png", "cover.jpg", EpubFiles::OpfPathFile,
                              EpubFiles::MetaFile})
        QFile::remove(dataDir + QLatin1String(stale));

    // These defaults stand whenever the package lacks a field or cannot be read; the file's base
    // name serves as title.
    novel->setAuthor(bookAuthor({}));
    novel->setTitle(file.baseName());
    novel->setLanguage(QStringLiteral("zh_CN"));
    novel->setDescription(QStringLiteral("未知简介"));
    novel->setPublisher(QStringLiteral("未知出版社"));

    EpubArchive zip(filePath);
    if (!zip.isOpen()) {
        qWarning().noquote() << "无法打开epub文件:" << filePath;
        return novel;
    }
    const QString opfPath = readContainer(zip);
    if (opfPath.isEmpty()) {
        qWarning().noquote() << "未找到OPF文件";
        return novel;
    }
    // Unlike an unopenable archive or missing OPF, which still yield the default record, failing
    // this write drops the record.
    if (!Paths::writeFile(dataDir + QLatin1String(EpubFiles::OpfPathFile), opfPath.toUtf8())) {
        qWarning().noquote() << "[EpubNovelParser] 无法写入:" << dataDir + QLatin1String(EpubFiles::OpfPathFile);
        delete novel;
        return nullptr;
    }

    const QString opfText = zip.readText(opfPath);
    // An empty OPF leaves the defaults and skips the cover search.
    if (opfText.isEmpty())
        return novel;
    Manifest manifest;
    readOpf(opfText, novel, &manifest);
    const QString coverHref = findCoverImage(opfText, manifest);
    if (!coverHref.isEmpty()) {
        // Manifest hrefs are relative to the OPF, so the entry name is resolved against opfPath.
        const QString coverEntry = resolveEpubHref(coverHref, opfPath);
        bool unavailable = false;
        // The lambda lets a drawing's references read other entries of the same archive.
        const QByteArray png = convertCover(zip.readEntry(coverEntry), coverEntry,
                                            [&zip](const QString &name) { return zip.readEntry(name); },
                                            &unavailable);
        // No decoding helper could read the cover: the book is refused rather than stored without
        // it, and coverUnavailable lets the caller tell this from other failures.
        if (unavailable) {
            qWarning().noquote() << "[EpubNovelParser] 封面暂时无法解码，导入中止:" << coverEntry;
            m_coverUnavailable = true;
            delete novel;
            return nullptr;
        }
        const QString coverPath = novel->dataDir() + QStringLiteral("cover.png");
        // An empty conversion or a failed write just leaves the record without a cover path.
        if (!png.isEmpty() && Paths::writeFile(dataDir + QStringLiteral("cover.png"), png)) {
            novel->setCoverPath(coverPath);
            QLOG_INFO().noquote() << "[EpubNovelParser] 封面已保存:" << coverPath;
        }
    }
    QLOG_INFO().noquote() << "[EpubNovelParser] 解析完成:" << novel->title() << "封面:"
                          << (novel->coverPath().isEmpty() ? QStringLiteral("无") : novel->coverPath());
    return novel;
}

// The first rootfile's full-path wins. When the container is absent, has no rootfile before an XML
// error, or gives an empty path, the first entry ending in .opf (any case) in entryNames order is
// used. Empty when neither exists.
QString EpubNovelParser::readContainer(EpubArchive &zip)
{
    QString opfPath;
    const QString container = QStringLiteral("META-INF/container.xml");
    if (zip.contains(container)) {
        QXmlStreamReader xml(zip.readText(container));
        while (!xml.atEnd() && !xml.hasError()) {
            if (xml.readNext() == QXmlStreamReader::StartElement
                && xml.name() == QLatin1String("rootfile")) {
                opfPath = xml.attributes().value(QLatin1String("full-path")).toString();
                break;
            }
        }
    }
    if (opfPath.isEmpty()) {
        for (const QString &name : zip.entryNames()) {
            if (name.endsWith(QLatin1String(".opf"), Qt::CaseInsensitive)) {
                opfPath = name;
                break;
            }
        }
    }
    return opfPath;
}

// One pass over the OPF that tracks being inside metadata or manifest by their start and end tags.
// Names are compared by local name, so dc:title matches title. Metadata values overwrite the
// defaults. Manifest items are keyed by id, and a repeated id replaces the earlier item.
void EpubNovelParser::readOpf(const QString &opfText, NovelInfo *novel, Manifest *manifest)
{
    QXmlStreamReader xml(opfText);
    bool inMetadata = false;
    bool inManifest = false;
    bool titleSeen = false;
    QStringList creators;
    // The text of the token right after the current start element, when it is
    // character data: a title opened by a comment or a child counts as absent.
    const auto nextText = [&xml](QString *text) {
        // The token read here is consumed either way, so a child element opening right after the
        // start tag is not seen by the main loop.
        if (xml.readNext() != QXmlStreamReader::Characters)
            return false;
        *text = xml.text().toString();
        return true;
    };
    while (!xml.atEnd() && !xml.hasError()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        const QStringRef name = xml.name();
        if (token == QXmlStreamReader::EndElement) {
            if (name == QLatin1String("metadata"))
                inMetadata = false;
            else if (name == QLatin1String("manifest"))
                inManifest = false;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        if (name == QLatin1String("metadata")) {
            inMetadata = true;
        } else if (name == QLatin1String("manifest")) {
            inManifest = true;
        } else if (inMetadata) {
            QString text;
            // The first title is the main one (later ones are subtitles or
            // collection names); every creator counts.
            if (name == QLatin1String("title")) {
                if (!titleSeen && nextText(&text) && !text.simplified().isEmpty()) {
                    novel->setTitle(text.simplified());
                    titleSeen = true;
                }
            } else if (name == QLatin1String("creator")) {
                if (nextText(&text) && !text.simplified().isEmpty()) {
                    creators.append(text.simplified());
                    // The author is rebuilt from all creators so far, so after the last creator it
                    // holds every one.
                    novel->setAuthor(bookAuthor(creators));
                }
            } else if (name == QLatin1String("description")) {
                if (nextText(&text))
                    novel->setDescription(text);
            } else if (name == QLatin1String("language")) {
                if (nextText(&text)) {
                    // Only the exact codes zh and zh-CN become zh_CN; any other value, such as
                    // zh-TW, is stored as given.
                    const bool chinese = text == QLatin1String("zh") || text == QLatin1String("zh-CN");
                    novel->setLanguage(chinese ? QStringLiteral("zh_CN") : text);
                }
            } else if (name == QLatin1String("publisher")) {
                if (nextText(&text))
                    novel->setPublisher(text);
            } else if (name == QLatin1String("date")) {
                if (nextText(&text))
                    novel->setPublishDate(text);
            } else if (name == QLatin1String("identifier")) {
                // Only an unprefixed scheme: "opf:scheme" is another attribute.
                const QString scheme = xml.attributes().value(QLatin1String("scheme")).toString();
                // The text is read before the scheme test so its token is consumed either way.
                // Only a scheme containing ISBN in any case sets the ISBN.
                if (nextText(&text) && scheme.contains(QLatin1String("ISBN"), Qt::CaseInsensitive))
                    novel->setIsbn(text);
            }
        } else if (inManifest && name == QLatin1String("item")) {
            const QXmlStreamAttributes attributes = xml.attributes();
            manifest->insert(attributes.value(QLatin1String("id")).toString(),
                             {attributes.value(QLatin1String("href")).toString(),
                              attributes.value(QLatin1String("media-type")).toString()});
        }
    }
}

// Three tiers. First, the manifest item named by the first meta name="cover" content. Else the
// first image item, in id order since Manifest is a QMap, whose id or href contains cover in any
// case. Else the first image item of all. Empty when no media type starts with image/.
QString EpubNovelParser::findCoverImage(const QString &opfText, const Manifest &manifest)
{
    QString coverId;
    QXmlStreamReader xml(opfText);
    while (!xml.atEnd() && !xml.hasError()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("meta")
            && xml.attributes().value(QLatin1String("name")) == QLatin1String("cover")) {
            coverId = xml.attributes().value(QLatin1String("content")).toString();
            break;
        }
    }
    if (!coverId.isEmpty() && manifest.contains(coverId))
        return manifest.value(coverId).href;

    const auto isImage = [](const ManifestItem &item) {
        // The match is by case-sensitive prefix: image/jpeg counts, Image/JPEG does not.
        return item.mediaType.startsWith(QLatin1String("image/"));
    };
    for (auto it = manifest.constBegin(); it != manifest.constEnd(); ++it) {
        if (isImage(it.value())
            && (it.key().toLower().contains(QLatin1String("cover"))
                || it.value().href.toLower().contains(QLatin1String("cover"))))
            return it.value().href;
    }
    for (const ManifestItem &item : manifest) {
        if (isImage(item))
            return item.href;
    }
    return QString();
}

QByteArray EpubNovelParser::convertCover(const QByteArray &imageBytes, const QString &selfPath,
                                         const SvgGuard::Resources &resources, bool *unavailable)
{
    if (imageBytes.isEmpty())
        return QByteArray();
    ImageDecode::Options options;
    options.fit = ImageDecode::Fit::Box;
    options.box = QSize(1600, 1600);
    options.stripWidth = 512;
    options.maxPixels = MaxCoverPixels;
    options.selfPath = selfPath;
    options.resources = resources;
    const ImageDecode::Result decoded = ImageDecode::decode(imageBytes, options);
    // Set whenever a flag is passed, even on success, so a reused flag is cleared.
    if (unavailable)
        *unavailable = decoded.unavailable;
    // Qt decodes several formats whole before scaling: a small file declaring
    // a huge canvas must not be decoded at all.
    if (decoded.sizeRefused) {
        qWarning().noquote() << "[EpubNovelParser] 封面尺寸无效或过大:" << decoded.natural;
        return QByteArray();
    }
    QImage image = decoded.image;
    if (image.isNull())
        return QByteArray();
    // An image more than twice as tall as wide keeps only its top 1.4 widths: 800x2000 becomes
    // 800x1120, while 800x1600 is exactly twice and stays whole.
    if (image.width() > 0 && image.height() > qRound(2.0 * image.width()))
        image = image.copy(0, 0, image.width(), qRound(1.4f * float(image.width())));
    // Either side over 1600 is scaled down keeping aspect: 3200x2400 becomes 1600x1200.
    if (image.width() > 1600 || image.height() > 1600)
        image = ImageUtil::smoothScaled(image, image.size().scaled(1600, 1600, Qt::KeepAspectRatio));
    QLOG_INFO().noquote() << "[EpubNovelParser] 封面转换:" << QString::fromLatin1(decoded.format)
                          << decoded.natural << "->" << image.size();

    QByteArray png;
    QBuffer output(&png);
    // Any encoding failure yields empty bytes, which parseNovel treats as no cover.
    if (!output.open(QIODevice::WriteOnly) || !image.save(&output, "PNG"))
        return QByteArray();
    return png;
}
