/*
 * Reads a book's archive copy and stores the paragraphs of every chapter, with their chunks, in
 * the database. ContentStore::run reads the metadata file in the book's data folder, indexes the
 * archive and parses the OPF package. It then reads each needed document's style elements and the
 * stylesheets, and registers fonts. Inside a transaction it removes the novel's old rows and calls
 * convertAndStore. That method first converts every spine document the chapters use, to enforce
 * the book's bounds and size the row-id allocators, then stores the chapters batch by batch. The
 * state shared across batches is m_consumed, which records how far each document has been taken,
 * and m_imageSizes, which caches picture sizes.
 */
#include "epubunifiedparser.h"

#include "chaptercontentstore.h"
#include "chapterinfo.h"
#include "contentrows.h"
#include "databaseconnection.h"
#include "epubarchive.h"
#include "epubfonts.h"
#include "epubitemconversion.h"
#include "logmanager.h"
#include "pageimageloader.h"
#include "paragraphutils.h"
#include "paths.h"
#include "transaction.h"
#include "unifiedchunkdao.h"
#include "unifiedparagraphdao.h"
#include "xmltext.h"
#include "zipfile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>
#include <QThread>
#include <QThreadPool>
#include <QXmlStreamReader>
#include <QtConcurrent>

#include <unzip.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <numeric>

namespace {

// Cap passed when inflating one spine document or stylesheet; readContent leaves entries declared
// larger than this out of the book's content total.
constexpr qint64 MaxDocumentBytes = 20 * 1024 * 1024;
// All XHTML and CSS one book may bring into memory for conversion.
constexpr qint64 MaxContentBytes = qint64(512) * 1024 * 1024;
// Cap for one font file, used by the read callback handed to EpubFonts::registerFonts.
constexpr qint64 MaxFontBytes = 50 * 1024 * 1024;
// probeImage reads at most this many leading bytes of a picture, pulled in blocks of
// ImageProbeBlock.
constexpr int ImageProbeLimit = 256 * 1024;
constexpr int ImageProbeBlock = 16 * 1024;
// Spine documents converted and stored together; peak memory follows this,
// so it is one per conversion thread.
constexpr int BatchItemsPerThread = 1;
// What one book may store, whatever its archive's size.
constexpr qint64 MaxBookParagraphs = 2000000;
// Converted paragraphs kept from the counting pass for the store: a book
// of up to about this many is converted once, a larger one partly twice.
constexpr qint64 KeptParagraphs = 100000;
// The folder of the book's data: pictures, inside its data folder.
constexpr const char *EmbeddedPicturesDir = "images/";
// What one book may write there, whatever its documents hold.
constexpr int MaxEmbeddedPictures = 20000;
constexpr qint64 MaxEmbeddedBytes = qint64(256) * 1024 * 1024;

// A central-directory position from unzGetFilePos64, so an entry can be reached again without a
// search by name; size is the declared uncompressed size.
struct ZipEntry
{
    unz64_file_pos position{};
    quint64 size = 0;
};

// The book copy, closed on every way out.
class ZipHandle
{
public:
    // Holds null when openZipFile fails; run checks get() before any use.
    explicit ZipHandle(const QString &path) : m_zip(openZipFile(path.toUtf8().constData())) {}
    ~ZipHandle() { close(); }
    ZipHandle(const ZipHandle &) = delete;
    ZipHandle &operator=(const ZipHandle &) = delete;
    unzFile get() const { return m_zip; }
    // Clearing the pointer lets run close the archive early without the destructor closing it a
    // second time.
    void close()
    {
        if (m_zip)
            unzClose(m_zip);
        m_zip = nullptr;
    }

private:
    unzFile m_zip;
};

// The global pool's maximum goes to the ideal count however the run ends.
class PoolLimit
{
public:
    // qMax keeps at least one worker when the caller passes zero or a negative count.
    explicit PoolLimit(int threads) { QThreadPool::globalInstance()->setMaxThreadCount(qMax(1, threads)); }
    // Restores the ideal thread count, not whatever maximum was set before.
    ~PoolLimit() { QThreadPool::globalInstance()->setMaxThreadCount(QThread::idealThreadCount()); }
};

// What run learns about the archive and package before anything is converted.
struct Book
{
    QString dataDir;
    QString copyPath;
    QString opfPath;
    QStringList spine;
    // entries is keyed by exact name. archiveIndex maps the exact names, their lower-case forms
    // and unique lower-case file names to entries. manifest maps an entry to its media type.
    QHash<QString, ZipEntry> entries;       // exact entry name
    QMap<QString, QString> archiveIndex;
    QMap<QString, QString> manifest;
    QSet<QString> styleSheets;
    QString uniqueId;
    // Entry of an item that is no readable picture to the picture its
    // manifest fallbacks lead to.
    QMap<QString, QString> pictureFallbacks;
};

// Returns the time since the last restart and restarts the timer, so each stage's log line shows
// only that stage.
QString elapsed(QElapsedTimer &timer)
{
    const QString text = QString::number(timer.elapsed()) + QStringLiteral("ms");
    timer.restart();
    return text;
}

// The metadata file's first line is the archive copy's path, its second the OPF path, and each
// later non-empty line one spine path in order. It fails only when the file cannot be opened;
// missing lines leave empty strings.
bool readMeta(Book &book)
{
    QFile file(book.dataDir + QStringLiteral(".epub_meta"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    book.copyPath = stream.readLine().trimmed();
    book.opfPath = stream.readLine().trimmed();
    while (!stream.atEnd()) {
        const QString line = stream.readLine().trimmed();
        if (!line.isEmpty())
            book.spine.append(line);
    }
    return true;
}

// Visits each entry once. An entry whose info or position cannot be read is skipped, a repeated
// name keeps its first position, and a name longer than the buffer is cut to 4095 bytes.
void indexArchive(unzFile zip, Book &book)
{
    QStringList names;
    QHash<QString, int> fileNameCounts;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        char name[4096];
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK)
            continue;
        const QString entry = QString::fromUtf8(
            name, int(qMin<uLong>(info.size_filename, sizeof(name) - 1)));
        ZipEntry located;
        if (unzGetFilePos64(zip, &located.position) != UNZ_OK || book.entries.contains(entry))
            continue;
        located.size = info.uncompressed_size;
        book.entries.insert(entry, located);
        names.append(entry);
        // Counts lower-case file names, so only a name no other entry shares becomes a short key
        // below.
        ++fileNameCounts[entry.section(QLatin1Char('/'), -1).toLower()];
    }
    // Exact names first, so a lower-case key never hides a real entry.
    for (const QString &entry : qAsConst(names))
        book.archiveIndex.insert(entry, entry);
    for (const QString &entry : qAsConst(names)) {
        const QString lower = entry.toLower();
        if (!book.archiveIndex.contains(lower))
            book.archiveIndex.insert(lower, entry);
    }
    // Example: "OEBPS/Text/Ch1.xhtml" is indexed as itself, as "oebps/text/ch1.xhtml", and as
    // "ch1.xhtml" only if no other entry's file name lowers to that.
    for (const QString &entry : qAsConst(names)) {
        const QString fileName = entry.section(QLatin1Char('/'), -1).toLower();
        if (fileNameCounts.value(fileName) == 1 && !book.archiveIndex.contains(fileName))
            book.archiveIndex.insert(fileName, entry);
    }
}

// A failed seek reports Damaged. Otherwise readCurrentZipEntry reads the entry and sets the
// status.
QByteArray readEntryAt(unzFile zip, const ZipEntry &entry, qint64 maxBytes,
                       ZipEntryStatus *status = nullptr)
{
    unz64_file_pos position = entry.position;
    if (unzGoToFilePos64(zip, &position) != UNZ_OK) {
        if (status)
            *status = ZipEntryStatus::Damaged;
        return QByteArray();
    }
    return readCurrentZipEntry(zip, maxBytes, status);
}

// Fails on an empty or unreadable OPF text or an XML error. A manifest item whose href resolves to
// no archive entry is dropped entirely, so it also cannot be part of a fallback chain.
bool readPackage(unzFile zip, Book &book)
{
    const QString text = EpubUnifiedParser::readZipText(zip, book.opfPath);
    if (text.isEmpty())
        return false;
    QString uniqueIdRef;
    QMap<QString, QString> identifiers;
    struct Item
    {
        QString entry;
        QString type;
        QString fallback;
    };
    // A repeated manifest id replaces the earlier item here, while both entries stay in
    // book.manifest.
    QHash<QString, Item> items;     // by manifest id
    QXmlStreamReader xml(text);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringRef name = xml.name();
        if (name == QLatin1String("item")) {
            const QString href = xml.attributes().value(QLatin1String("href")).toString();
            const QString type =
                xml.attributes().value(QLatin1String("media-type")).toString().trimmed().toLower();
            const QString entry = EpubUnifiedParser::lookupResource(href, book.archiveIndex, book.opfPath, book.opfPath);
            if (entry.isEmpty())
                continue;
            items.insert(xml.attributes().value(QLatin1String("id")).toString(),
                         {entry, type, xml.attributes().value(QLatin1String("fallback")).toString()});
            book.manifest.insert(entry, type);
            if (type == QLatin1String("text/css"))
                book.styleSheets.insert(entry);
        } else if (name == QLatin1String("package")) {
            uniqueIdRef = xml.attributes().value(QLatin1String("unique-identifier")).toString();
        } else if (name == QLatin1String("identifier")) {
            const QString id = xml.attributes().value(QLatin1String("id")).toString();
            // An identifier without an id attribute cannot be the unique identifier and is not
            // kept.
            const QString value = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            if (!id.isEmpty())
                identifiers.insert(id, value);
        }
    }
    if (xml.hasError())
        return false;
    // Empty when no identifier's id matches the package's unique-identifier attribute.
    book.uniqueId = identifiers.value(uniqueIdRef);
    // The first readable picture along each chain; a chain is followed for
    // a bounded number of links, so one that loops ends too.
    for (const Item &item : qAsConst(items)) {
        // Only items that are not a picture format themselves and name a fallback get a chain.
        if (item.fallback.isEmpty() || !EpubUnifiedParser::pictureFormat(item.type).isEmpty())
            continue;
        auto link = items.constFind(item.fallback);
        // Example: chain a → b → a, neither a picture, stops after MaxFallbackLinks links. A
        // fallback id that is not in items ends the chain at once.
        for (int links = 0; link != items.constEnd() && links < MaxFallbackLinks;
             ++links, link = items.constFind(link->fallback)) {
            if (!EpubUnifiedParser::pictureFormat(link->type).isEmpty()) {
                book.pictureFallbacks.insert(item.entry, link->entry);
                break;
            }
        }
    }
    return true;
}

// The archive entry of a spine path; another letter case is accepted when the
// exact name is missing.
QString spineEntry(const Book &book, const QString &path)
{
    // spine paths come from the metadata file and are tried exactly first; the lower-case lookup
    // also matches a unique bare file name from archiveIndex.
    if (book.entries.contains(path))
        return path;
    return book.archiveIndex.value(path.toLower());
}

QString inlineStyles(const QString &xhtml)
{
    // Lazy match across lines, case-insensitive; each block's inner text is appended followed by a
    // newline.
    static const QRegularExpression styleBlock(
        QStringLiteral("<style\\b[^>]*>(.*?)</style\\s*>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    QString styles;
    QRegularExpressionMatchIterator it = styleBlock.globalMatch(xhtml);
    while (it.hasNext())
        styles += it.next().captured(1) + QLatin1Char('\n');
    return styles;
}

// Natural size from the first bytes of the image, read in small blocks.
QSize probeImage(unzFile zip, const ZipEntry &entry)
{
    // QSize(-1, -1) means the size is unknown; callers treat any negative width that way.
    if (entry.size == 0)
        return QSize(-1, -1);
    unz64_file_pos position = entry.position;
    if (unzGoToFilePos64(zip, &position) != UNZ_OK || unzOpenCurrentFile(zip) != UNZ_OK)
        return QSize(-1, -1);
    // The reader lambda pulls raw inflated bytes from the currently open entry; no more than the
    // entry's size, capped at the probe limit, is requested.
    const QSize size = PageImageLoader::imageSizeFromHead(
        [zip](char *data, int max) { return unzReadCurrentFile(zip, data, unsigned(max)); },
        int(qMin<quint64>(entry.size, ImageProbeLimit)), ImageProbeBlock);
    // Closes the entry so the next seek or read starts from a closed state.
    unzCloseCurrentFile(zip);
    return size;
}

void applyImageSize(Paragraph &paragraph, const QSize &natural)
{
    const int w = natural.width();
    const int h = natural.height();
    // progressWeight is set from the declared and natural sizes on every call, even when the
    // dimensions below stay as they are.
    paragraph.progressWeight = estimateImageHeight(paragraph.imageWidth, paragraph.imageHeight, w, h);
    // Declared width and height both present, or natural size unknown: the paragraph keeps its
    // dimensions.
    if ((paragraph.imageWidth > 0 && paragraph.imageHeight > 0) || w < 0 || h < 0)
        return;
    // Example: declared width 300, natural 600×400 gives height lround(400 × 300 / 600) = 200. A
    // declared height is scaled the same way into a width.
    if (paragraph.imageWidth > 0 && w > 0)
        paragraph.imageHeight = int(std::lround(double(h) * paragraph.imageWidth / w));
    else if (paragraph.imageHeight > 0 && h > 0)
        paragraph.imageWidth = int(std::lround(double(w) * paragraph.imageHeight / h));
    else if (paragraph.imageWidth <= 0 && paragraph.imageHeight <= 0) {
        paragraph.imageWidth = w;
        paragraph.imageHeight = h;
    }
}

// Where a chapter's range lies in the spine.
struct ChapterPlan
{
    int start = -1;
    int end = -1;
    QString anchor;
    QString endAnchor;
    bool valid = false;
};

// Reads the range from the chapter's properties. A missing epubEndIdx reads as 0. Example: a spine
// of 10, start 3 and end 5 is valid; end 10, start -1 or a missing epubStartIdx is not.
ChapterPlan planOf(const ChapterInfo *chapter, int spineLength)
{
    ChapterPlan plan;
    if (!chapter)
        return plan;
    plan.start = chapter->property("epubStartIdx").toInt();
    plan.end = chapter->property("epubEndIdx").toInt();
    plan.anchor = chapter->property("epubAnchor").toString();
    plan.endAnchor = chapter->property("epubEndAnchor").toString();
    plan.valid = chapter->property("epubStartIdx").isValid() && plan.start >= 0
        && plan.start <= plan.end && plan.end < spineLength;
    return plan;
}

// Paragraphs [from, to) of a converted item with their tables numbered from 0,
// as a conversion of that range alone would number them.
QVector<Paragraph> slice(const QVector<Paragraph> &paragraphs, int from, int to)
{
    // qMax turns a reversed range into an empty part. Example: a part holding table ids 4 and 5
    // gets 0 and 1; a part whose lowest id is 0 is unchanged.
    QVector<Paragraph> part = paragraphs.mid(from, qMax(0, to - from));
    int first = -1;
    for (const Paragraph &p : qAsConst(part)) {
        if (p.kind == Paragraph::TableCell && p.tableId >= 0)
            first = first < 0 ? p.tableId : qMin(first, p.tableId);
    }
    if (first > 0) {
        for (Paragraph &p : part) {
            if (p.kind == Paragraph::TableCell && p.tableId >= 0)
                p.tableId -= first;
        }
    }
    return part;
}

// The state of one book's import. m_chapters is a reference, so the caller's vector must outlive
// the store, as it does in parseAndStore.
class ContentStore
{
public:
    ContentStore(const QVector<ChapterInfo *> &chapters, const QString &novelId,
                 UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao)
        : m_chapters(chapters), m_novelId(novelId), m_paragraphDao(paragraphDao), m_chunkDao(chunkDao)
    {
    }

    bool run(int threadCount);

private:
    bool readContent(unzFile zip);
    void registerFonts(unzFile zip);
    bool convertAndStore(unzFile zip, int threadCount, int *storedParagraphs);
    bool countParagraphs(unzFile zip, int batchItems, QMap<int, EpubItemConversion> *kept);
    QVector<EpubItemConversion> convertItems(unzFile zip, const QVector<int> &items,
                                             std::atomic<qint64> *paragraphs);
    bool assemble(int index, const QMap<int, EpubItemConversion> &items, EpubChapterParseResult *result);
    void keepEmbeddedPictures(QVector<EpubItemConversion> &results);
    void chapterFailed(int index, const QString &error) const;
    bool store(ChapterInfo *chapter, EpubChapterParseResult &result);

    const QVector<ChapterInfo *> &m_chapters;
    QString m_novelId;
    UnifiedParagraphDao *m_paragraphDao;
    UnifiedChunkDao *m_chunkDao;
    Book m_book;
    // m_plans is indexed like m_chapters.
    QVector<ChapterPlan> m_plans;
    QHash<int, QStringList> m_itemAnchors;    // spine index to the anchors cut there
    QSet<QString> m_readable;                 // spine entries with content
    QHash<QString, ZipEntryStatus> m_unreadable;    // damaged or undecodable spine entries
    QMap<QString, QString> m_inlineStyles;    // entry name to its <style> texts
    // Stylesheet entries from the manifest to their UTF-8 text.
    QMap<QString, QString> m_css;
    // Filled by run before convertAndStore and passed to every conversion, including those running
    // on pool threads.
    EpubConversionContext m_context;
    // Key is an archive picture's prefixed id or a data: picture's name; the value is its natural
    // size, with (-1, -1) for unknown.
    QHash<QString, QSize> m_imageSizes;
    int m_embeddedPictures = 0;               // data: pictures met, and the bytes written
    qint64 m_embeddedBytes = 0;
    bool m_embeddedFull = false;
    QHash<int, int> m_consumed;               // spine index to the paragraphs chapters took
    // Drawn once the book's rows are counted, handed out in storing order.
    std::unique_ptr<AscendingRowIds> m_paragraphIds;
    std::unique_ptr<AscendingRowIds> m_chunkIds;
    QString m_firstError;
};

bool ContentStore::run(int threadCount)
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer stage;
    stage.start();

    // A staged import reads its files from the stage; what it stores names
    // the book's data folder.
    const QString stagedDir = m_chapters.first()->property("epubReadDir").toString();
    // Without a staged folder the data folder is the first chapter's folder plus a trailing slash.
    m_book.dataDir = stagedDir.isEmpty() ? QFileInfo(m_chapters.first()->path()).path() + QLatin1Char('/')
                                         : stagedDir;
    if (!readMeta(m_book))
        return false;
    const QString stagedCopy = m_chapters.first()->property("epubReadCopy").toString();
    QLOG_INFO().noquote() << "[EpubUnifiedParser] 章节数:" << m_chapters.size()
                          << "spine文件数:" << m_book.spine.size();
    // Reads the staged copy when one is set, otherwise the copy named in the metadata file.
    ZipHandle zip(stagedCopy.isEmpty() ? m_book.copyPath : stagedCopy);
    if (!zip.get())
        return false;
    QLOG_INFO().noquote() << "[EpubUnifiedParser] [1/6] 打开ZIP:" << elapsed(stage);

    indexArchive(zip.get(), m_book);
    if (!readPackage(zip.get(), m_book)) {
        qWarning().noquote() << "[EpubUnifiedParser] OPF 无法读取:" << m_book.opfPath;
        return false;
    }
    // The encryption map is keyed with the package's unique identifier, which readPackage must set
    // first.
    const QMap<QString, EpubObfuscation> obfuscation = EpubFonts::readEncryption(
        EpubUnifiedParser::readZipText(zip.get(), QStringLiteral("META-INF/encryption.xml")),
        m_book.uniqueId);
    QLOG_INFO().noquote() << "[EpubUnifiedParser] [2/6] ZIP索引(" << m_book.archiveIndex.size()
                          << "条目):" << elapsed(stage);

    // Each valid chapter's start and end anchors are registered at their spine index, so
    // converting that document records where each anchor begins.
    m_plans.reserve(m_chapters.size());
    for (const ChapterInfo *chapter : m_chapters) {
        const ChapterPlan plan = planOf(chapter, m_book.spine.size());
        m_plans.append(plan);
        if (!plan.valid)
            continue;
        if (!plan.anchor.isEmpty())
            m_itemAnchors[plan.start].append(plan.anchor);
        if (!plan.endAnchor.isEmpty())
            m_itemAnchors[plan.end].append(plan.endAnchor);
    }
    if (!readContent(zip.get()))
        return false;
    QLOG_INFO().noquote() << "[EpubUnifiedParser] [3/6] 内容读入(" << m_readable.size() << " XHTML,"
                          << m_css.size() << " CSS):" << elapsed(stage);

    EpubFonts::Book fonts;
    fonts.bookId = m_novelId;
    fonts.opfPath = m_book.opfPath;
    fonts.styleTexts = m_css;
    // Inline styles join the stylesheets under their document's entry name; a key present in both
    // keeps the inline text. They are cleared afterwards to free their memory.
    for (auto it = m_inlineStyles.constBegin(); it != m_inlineStyles.constEnd(); ++it)
        fonts.styleTexts.insert(it.key(), it.value());
    m_inlineStyles.clear();
    fonts.obfuscation = obfuscation;
    fonts.lookup = [this](const QString &href, const QString &stylePath) {
        return EpubUnifiedParser::lookupResource(href, m_book.archiveIndex, stylePath, m_book.opfPath);
    };
    // The read callback holds the raw archive handle; registerFonts runs here, before the archive
    // is closed.
    unzFile handle = zip.get();
    fonts.read = [handle](const QString &entry) {
        return EpubUnifiedParser::readZipEntry(handle, entry, MaxFontBytes);
    };
    EpubFonts::writeManifest(m_book.dataDir, m_book.copyPath, EpubFonts::registerFonts(fonts));
    // Archive pictures get ids of this prefix plus their entry name; convertAndStore strips the
    // prefix to find the entry to probe.
    m_context.imageIdPrefix = QStringLiteral("zip://") + m_book.copyPath + QStringLiteral("::");
    // Pictures of data: URLs become files of the book's folder; the rows
    // name them where the folder will be once the import is in.
    m_context.pictures.embeddedPrefix = QFileInfo(m_chapters.first()->path()).path()
        + QLatin1Char('/') + QLatin1String(EmbeddedPicturesDir);
    m_context.pictures.fallbacks = m_book.pictureFallbacks;
    QLOG_INFO().noquote() << "[EpubUnifiedParser] [4/6] 资源索引就绪(" << m_book.manifest.size()
                          << " manifest项):" << elapsed(stage);

    // Only the stylesheets are parsed here; inline styles went solely to font registration.
    m_context.styleSheets = CssStyleSheet::parseAll(m_css);
    m_context.archiveIndex = m_book.archiveIndex;
    m_context.manifest = m_book.manifest;
    m_context.opfPath = m_book.opfPath;

    // Nested inside the import's own transaction: nothing is kept unless the
    // whole import commits.
    Transaction transaction(DatabaseConnection::database());
    if (!transaction.isActive()) {
        qWarning().noquote() << "[EpubUnifiedParser] 开启事务失败:" << transaction.lastError();
        return false;
    }
    // The novel's old chunks and paragraphs are removed first, so a re-import replaces rather than
    // adds to them.
    if (!m_chunkDao->removeByNovelId(m_novelId) || !m_paragraphDao->removeByNovelId(m_novelId)) {
        transaction.rollback();
        return false;
    }
    QLOG_INFO().noquote() << "[EpubUnifiedParser] [5/6] 并行处理" << m_chapters.size() << "章...";
    int storedParagraphs = 0;
    if (!convertAndStore(zip.get(), threadCount, &storedParagraphs)) {
        transaction.rollback();
        return false;
    }
    // The archive is closed before the commit, as nothing reads it after convertAndStore.
    zip.close();
    QLOG_INFO().noquote() << "[EpubUnifiedParser] [5/6] SAX解析完成:" << elapsed(stage);
    // A book whose chapters all came out empty is refused, with the first empty chapter's message.
    if (storedParagraphs == 0) {
        qWarning().noquote() << "[EpubUnifiedParser] XHTML解析失败:" << m_firstError;
        transaction.rollback();
        return false;
    }
    if (!transaction.commit()) {
        qWarning().noquote() << "[EpubUnifiedParser] 提交事务失败:" << transaction.lastError();
        return false;
    }
    QLOG_INFO().noquote() << "[EpubUnifiedParser] [6/6] DB入库(" << storedParagraphs << "段落):"
                          << elapsed(stage);
    QLOG_INFO().noquote() << "[EpubUnifiedParser] 总计:" << total.elapsed() << "ms";
    return true;
}

bool ContentStore::readContent(unzFile zip)
{
    QSet<QString> needed;
    QSet<int> items;
    // Collects the entries and spine indices of valid plans; a spine path matching no entry is
    // skipped here and fails later, in countParagraphs.
    for (const ChapterPlan &plan : qAsConst(m_plans)) {
        for (int i = plan.start; plan.valid && i <= plan.end; ++i) {
            const QString entry = spineEntry(m_book, m_book.spine.at(i));
            if (!entry.isEmpty()) {
                needed.insert(entry);
                items.insert(i);
            }
        }
    }
    // Refused from the sizes the archive declares, before anything is inflated.
    // A document the spine lists again is converted again, so counted again.
    qint64 declared = 0;
    const auto count = [&](const QString &entry) {
        const quint64 size = m_book.entries.value(entry).size;
        if (size <= quint64(MaxDocumentBytes))
            declared += qint64(size);
    };
    // Example: an entry the spine lists at indexes 2 and 7 adds its size twice. An entry declared
    // above MaxDocumentBytes adds nothing.
    for (int i : qAsConst(items))
        count(spineEntry(m_book, m_book.spine.at(i)));
    for (const QString &entry : qAsConst(m_book.styleSheets))
        count(entry);
    if (declared > MaxContentBytes) {
        qWarning().noquote() << "[EpubUnifiedParser] 正文与样式超过上限 (字节):" << declared;
        return false;
    }
    // Documents are read again when converted; here only their own style
    // elements are kept, so memory never holds the whole book's text.
    for (const QString &entry : qAsConst(needed)) {
        // Preset so a read that fails without setting the status counts as damaged. An empty
        // result with any other status leaves the entry neither readable nor unreadable.
        ZipEntryStatus status = ZipEntryStatus::Damaged;
        const QByteArray bytes = readEntryAt(zip, m_book.entries.value(entry), MaxDocumentBytes, &status);
        if (bytes.isEmpty()) {
            if (status == ZipEntryStatus::Damaged || status == ZipEntryStatus::Unsupported) {
                m_unreadable.insert(entry, status);
                qWarning().noquote() << "[EpubUnifiedParser]"
                                     << (status == ZipEntryStatus::Damaged ? "ZIP 条目已损坏:"
                                                                           : "ZIP 条目压缩方式不受支持:")
                                     << entry;
            }
            continue;
        }
        m_readable.insert(entry);
        // A cheap byte test before decoding. A document in a UTF-16 encoding holds NUL bytes and
        // would not show "style" as plain bytes, so it is decoded and searched too.
        if (bytes.contains("style") || bytes.contains('\0')) {
            const QString styles = inlineStyles(decodeXmlBytes(bytes));
            if (!styles.isEmpty())
                m_inlineStyles.insert(entry, styles);
        }
    }
    // Empty or unreadable stylesheets are left out of m_css.
    for (const QString &entry : qAsConst(m_book.styleSheets)) {
        const QByteArray bytes = readEntryAt(zip, m_book.entries.value(entry), MaxDocumentBytes);
        if (!bytes.isEmpty())
            m_css.insert(entry, QString::fromUtf8(bytes));
    }
    return true;
}

// The spine documents items[k], read here one archive entry at a time and
// converted on the pool. Each adds its paragraph count to paragraphs; once
// that passes the book's bound, the documents not yet started are skipped.
QVector<EpubItemConversion> ContentStore::convertItems(unzFile zip, const QVector<int> &items,
                                                       std::atomic<qint64> *paragraphs)
{
    // All reads happen on the calling thread, one after another, because they share one archive
    // handle; only conversion runs on the pool. A document not marked readable gets empty bytes.
    QVector<QByteArray> texts;
    texts.reserve(items.size());
    for (int i : items) {
        const QString entry = spineEntry(m_book, m_book.spine.at(i));
        texts.append(m_readable.contains(entry)
                         ? readEntryAt(zip, m_book.entries.value(entry), MaxDocumentBytes)
                         : QByteArray());
    }
    // Mapping over positions 0..n-1 keeps results in the order of items, so results[k] belongs to
    // items[k].
    QVector<int> positions(items.size());
    std::iota(positions.begin(), positions.end(), 0);
    QVector<EpubItemConversion> results = QtConcurrent::blockingMapped(
        positions, std::function<EpubItemConversion(const int &)>([&](const int &k) {
            const int i = items.at(k);
            const QString path = m_book.spine.at(i);
            EpubItemConversion result;
            // Checked only before a document starts, so conversions already running finish and may
            // push the total past the bound.
            if (paragraphs->load() > MaxBookParagraphs)
                return result;
            if (texts.at(k).isEmpty()) {
                // The error names why the document is missing: damaged, compressed in an
                // unsupported way, or unreadable for another reason.
                const auto why = m_unreadable.constFind(spineEntry(m_book, path));
                result.error = why == m_unreadable.cend()
                    ? QStringLiteral("无法读取 spine 文件: %1").arg(path)
                    : why.value() == ZipEntryStatus::Damaged
                    ? QStringLiteral("spine 文件已损坏: %1").arg(path)
                    : QStringLiteral("spine 文件的压缩方式不受支持: %1").arg(path);
                return result;
            }
            result = convertEpubItem(decodeXmlBytes(texts.at(k)), m_context,
                                     spineEntry(m_book, path), m_itemAnchors.value(i));
            *paragraphs += result.paragraphs.size();
            return result;
        }));
    // Runs on the calling thread after every conversion in the batch has finished, so the counters
    // it updates need no locking.
    keepEmbeddedPictures(results);
    return results;
}

// Each data: picture is written once into the book's folder and sized from
// its bytes; the conversions keep only its name.
void ContentStore::keepEmbeddedPictures(QVector<EpubItemConversion> &results)
{
    // m_imageSizes also marks names already handled, so a picture repeated across documents or
    // batches is written and sized once.
    for (EpubItemConversion &result : results) {
        for (auto it = result.embeddedPictures.constBegin(); it != result.embeddedPictures.constEnd(); ++it) {
            if (m_imageSizes.contains(it.key()))
                continue;
            // Once either cap is reached, later pictures get an unknown size and are not retried;
            // the warning is logged only the first time.
            if (m_embeddedPictures >= MaxEmbeddedPictures || m_embeddedBytes + it.value().size() > MaxEmbeddedBytes) {
                // Shown by name only, as a picture missing from the book.
                if (!m_embeddedFull)
                    qWarning().noquote() << "[EpubUnifiedParser] data: 图片超过上限，其余不再保存:"
                                         << m_embeddedPictures << m_embeddedBytes;
                m_embeddedFull = true;
                m_imageSizes.insert(it.key(), QSize(-1, -1));
                continue;
            }
            ++m_embeddedPictures;
            m_embeddedBytes += it.value().size();
            const QString dir = m_book.dataDir + QLatin1String(EmbeddedPicturesDir);
            // Only the key's file name is used, inside the book's pictures folder.
            const QString file = dir + QFileInfo(it.key()).fileName();
            // A failed write is logged but still counts against the caps, and the picture is still
            // sized from its bytes.
            if (!QDir().mkpath(dir) || !Paths::writeFile(file, it.value()))
                qWarning().noquote() << "[EpubUnifiedParser] 无法保存 data: 图片:" << file;
            m_imageSizes.insert(it.key(), PageImageLoader::imageSizeFromBytes(it.value()));
        }
        result.embeddedPictures.clear();
    }
}

// Every document the chapters use is converted once before anything is
// stored, so a book over the bounds is refused without storing most of it.
// The first documents' results are kept for the store.
bool ContentStore::countParagraphs(unzFile zip, int batchItems, QMap<int, EpubItemConversion> *kept)
{
    // Any null chapter or invalid range fails the whole book before anything is converted.
    QVector<int> items;
    // Spine index to the first chapter that uses it, which a failure names.
    QHash<int, int> firstUser;
    for (int c = 0; c < m_plans.size(); ++c) {
        const ChapterPlan &plan = m_plans.at(c);
        if (!m_chapters.at(c) || !plan.valid) {
            chapterFailed(c, m_chapters.at(c) ? QStringLiteral("章节 spine 范围无效") : QStringLiteral("章节信息为空"));
            return false;
        }
        for (int i = plan.start; i <= plan.end; ++i) {
            items.append(i);
            if (!firstUser.contains(i))
                firstUser.insert(i, c);
        }
    }
    // Sorted and unique, so each document used by several chapters is converted and counted once.
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    std::atomic<qint64> paragraphs{0};
    qint64 chunks = 0;
    qint64 keptParagraphs = 0;
    for (int from = 0; from < items.size(); from += batchItems) {
        const QVector<int> batch = items.mid(from, batchItems);
        const QVector<EpubItemConversion> results = convertItems(zip, batch, &paragraphs);
        for (int k = 0; k < batch.size(); ++k) {
            // Checked before the book's total, so the message names the document that was too
            // large.
            if (results.at(k).tooLarge) {
                qWarning().noquote() << "[EpubUnifiedParser] 内容超过上限，导入中止:"
                                     << results.at(k).error;
                return false;
            }
        }
        // Example: with the bound at 2,000,000, the first batch that pushes the running total past
        // it stops the import.
        if (paragraphs.load() > MaxBookParagraphs) {
            qWarning().noquote() << "[EpubUnifiedParser] 全书段落超过上限，导入中止:" << paragraphs.load();
            return false;
        }
        // A chapter short of one of its documents fails the book.
        for (int k = 0; k < batch.size(); ++k) {
            if (!results.at(k).ok) {
                chapterFailed(firstUser.value(batch.at(k)), results.at(k).error);
                return false;
            }
        }
        for (const EpubItemConversion &result : results) {
            for (const Paragraph &p : result.paragraphs)
                chunks += p.chunks.size();
        }
        // Results are kept in spine order while the kept count is below KeptParagraphs. Example:
        // at 99,000 kept, a document of 5,000 is still kept (104,000) and none after it.
        for (int k = 0; k < batch.size() && keptParagraphs < KeptParagraphs; ++k) {
            keptParagraphs += results.at(k).paragraphs.size();
            kept->insert(batch.at(k), results.at(k));
        }
    }
    // The allocators are sized from the whole documents' counts. Since m_consumed keeps any
    // paragraph from being stored twice, these counts bound what store draws, and store may only
    // run after this.
    m_paragraphIds.reset(new AscendingRowIds(paragraphs.load()));
    m_chunkIds.reset(new AscendingRowIds(chunks));
    return true;
}

bool ContentStore::convertAndStore(unzFile zip, int threadCount, int *storedParagraphs)
{
    PoolLimit limit(threadCount);
    // Example: 4 threads give batches of 4 spine documents.
    const int batchItems = qMax(1, threadCount) * BatchItemsPerThread;
    // In spine order, so what the stored chapters no longer need is cut
    // from the front.
    QMap<int, EpubItemConversion> converted;
    if (!countParagraphs(zip, batchItems, &converted))
        return false;
    int next = 0;
    while (next < m_chapters.size()) {
        // The next chapters, up to a batch of spine documents.
        QSet<int> items;
        int end = next;
        // The first chapter is always taken. A later one joins while the documents so far plus its
        // own span (end - start) stay below batchItems. Example: with batchItems 4 and
        // one-document chapters, four chapters are taken and the fifth starts the next batch.
        for (; end < m_chapters.size(); ++end) {
            const ChapterPlan &plan = m_plans.at(end);
            if (!plan.valid)
                continue;
            if (end > next && items.size() + (plan.end - plan.start) >= batchItems)
                break;
            for (int i = plan.start; i <= plan.end; ++i)
                items.insert(i);
        }
        // Only documents neither kept from counting nor left over from the previous batch are
        // converted again.
        QVector<int> pending;
        for (int i : qAsConst(items)) {
            if (!converted.contains(i))
                pending.append(i);
        }
        std::sort(pending.begin(), pending.end());
        // Counted already: these are converted again.
        std::atomic<qint64> uncounted{0};
        const QVector<EpubItemConversion> results =
            pending.isEmpty() ? QVector<EpubItemConversion>() : convertItems(zip, pending, &uncounted);
        for (int k = 0; k < pending.size(); ++k) {
            if (results.at(k).tooLarge) {
                qWarning().noquote() << "[EpubUnifiedParser] 内容超过上限，导入中止:"
                                     << results.at(k).error;
                return false;
            }
            converted.insert(pending.at(k), results.at(k));
        }

        // Every chapter of the batch is assembled before any picture is probed or any row stored;
        // one failure refuses the book.
        QVector<EpubChapterParseResult> batch(end - next);
        for (int c = next; c < end; ++c) {
            if (!assemble(c, converted, &batch[c - next]))
                return false;
        }

        // Natural sizes of the batch's images, each probed once per book.
        for (EpubChapterParseResult &result : batch) {
            for (Paragraph &p : result.paragraphs) {
                if (p.kind != Paragraph::Image || p.imageId.isEmpty())
                    continue;
                // Only archive pictures are probed. data: pictures were sized in
                // keepEmbeddedPictures, and any other id falls to the unknown size below.
                if (p.imageId.startsWith(m_context.imageIdPrefix) && !m_imageSizes.contains(p.imageId)) {
                    const QString entry = p.imageId.mid(m_context.imageIdPrefix.size());
                    const auto it = m_book.entries.constFind(entry);
                    m_imageSizes.insert(p.imageId, it == m_book.entries.constEnd()
                                                       ? QSize(-1, -1)
                                                       : probeImage(zip, it.value()));
                }
                applyImageSize(p, m_imageSizes.value(p.imageId, QSize(-1, -1)));
            }
        }
        for (int c = next; c < end; ++c) {
            EpubChapterParseResult &result = batch[c - next];
            *storedParagraphs += result.paragraphs.size();
            if (!store(m_chapters.at(c), result))
                return false;
            // Stored: its memory goes back before the next batch.
            result = EpubChapterParseResult();
        }

        // A document the next chapter still needs stays converted.
        const int keepFrom = end < m_chapters.size() && m_plans.at(end).valid ? m_plans.at(end).start
                                                                               : m_book.spine.size();
        while (!converted.isEmpty() && converted.firstKey() < keepFrom)
            converted.erase(converted.begin());
        next = end;
    }
    // Counts the sizes that came out known, for the log.
    int known = 0;
    for (const QSize &size : qAsConst(m_imageSizes))
        known += size.width() >= 0 ? 1 : 0;
    QLOG_INFO().noquote() << "[EpubUnifiedParser] 已选图片尺寸:" << known << "/" << m_imageSizes.size();
    return true;
}

void ContentStore::chapterFailed(int index, const QString &error) const
{
    // value() gives null for an index out of range, and the title is then left empty.
    const ChapterInfo *chapter = m_chapters.value(index);
    qWarning().noquote() << "[EpubUnifiedParser] XHTML解析失败:" << (chapter ? chapter->title() : QString())
                         << error;
}

// False when the chapter cannot be made whole: the book is refused. A chapter
// whose documents hold no text is not a failure; it is stored empty.
bool ContentStore::assemble(int index, const QMap<int, EpubItemConversion> &items,
                            EpubChapterParseResult *out)
{
    // The result is filled in place, and the caller stores it afterwards.
    EpubChapterParseResult &result = *out;
    // Null chapters and bad ranges were refused when the paragraphs were counted.
    const ChapterInfo *chapter = m_chapters.at(index);
    const ChapterPlan &plan = m_plans.at(index);
    // Each document's tables are renumbered to follow the tables of the documents before it within
    // this chapter.
    int tableOffset = 0;
    for (int i = plan.start; i <= plan.end; ++i) {
        const EpubItemConversion item = items.value(i);
        if (!item.ok) {
            chapterFailed(index, item.error);
            return false;
        }
        int from = 0;
        int to = item.paragraphs.size();
        // A start anchor that the document lacks falls back to its first paragraph, and a missing
        // end anchor to its end.
        if (i == plan.start && !plan.anchor.isEmpty()) {
            from = item.anchorStarts.value(plan.anchor, -1);
            if (from < 0) {
                qWarning().noquote() << "[EpubUnifiedParser] 未找到起始锚点，从文件开头读取:"
                                     << m_book.spine.at(i) << plan.anchor;
                from = 0;
            }
        }
        if (i == plan.end && !plan.endAnchor.isEmpty()) {
            to = item.anchorStarts.value(plan.endAnchor, -1);
            if (to < 0) {
                qWarning().noquote() << "[EpubUnifiedParser] 未找到结束锚点，读到文件末尾:"
                                     << m_book.spine.at(i) << plan.endAnchor;
                to = item.paragraphs.size();
            }
        }
        // Never again what an earlier chapter took from this document.
        from = qMax(from, m_consumed.value(i, 0));
        // An end anchor lying before what was consumed yields an empty part rather than a reversed
        // range.
        to = qMax(to, from);
        m_consumed.insert(i, to);
        QVector<Paragraph> part = slice(item.paragraphs, from, to);
        int tables = 0;
        for (Paragraph &p : part) {
            if (p.kind != Paragraph::TableCell || p.tableId < 0)
                continue;
            // Example: a document whose slice has tables 0 and 1 adds 2 to the offset, so the next
            // document's table 0 becomes 2.
            tables = qMax(tables, p.tableId + 1);
            p.tableId += tableOffset;
        }
        tableOffset += tables;
        result.paragraphs += part;
    }
    // An empty chapter still returns true. The first such chapter's title and error are kept for
    // run's failure message.
    result.success = !result.paragraphs.isEmpty();
    if (!result.success) {
        result.error = QStringLiteral("章节正文为空");
        if (m_firstError.isEmpty())
            m_firstError = chapter->title() + QLatin1Char(' ') + result.error;
    }
    return true;
}

bool ContentStore::store(ChapterInfo *chapter, EpubChapterParseResult &result)
{
    // A null chapter stores nothing and does not fail the book.
    if (!chapter)
        return true;
    // finalizeChapter runs even when the chapter has no paragraphs.
    finalizeChapter(chapter, result.paragraphs);
    if (result.paragraphs.isEmpty())
        return true;
    QByteArray ids;
    const Paragraph *paragraphs = result.paragraphs.constData();
    const int count = result.paragraphs.size();
    // Paragraph rows draw their ids from the paragraph allocator and report them in ids; the chunk
    // rows are inserted against those ids with ids from the chunk allocator. Either insert failing
    // fails the book.
    return m_paragraphDao->insertParagraphRowsLocked(m_novelId, chapter->id(), paragraphs, count, 0,
                                                     m_paragraphIds.get(), &ids)
        && m_chunkDao->insertParagraphChunks(ids, paragraphs, count, m_chunkIds.get());
}

}

bool EpubUnifiedParser::parseAndStore(const QVector<ChapterInfo *> &chapters, const QString &novelId,
                                      UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao,
                                      int threadCount)
{
    // Refuses an empty chapter list, a null first chapter or a missing DAO, since run reads its
    // paths from the first chapter.
    if (chapters.isEmpty() || !chapters.first() || !paragraphDao || !chunkDao)
        return false;
    // The store lives only for this call, which keeps its reference to chapters valid.
    ContentStore store(chapters, novelId, paragraphDao, chunkDao);
    return store.run(threadCount);
}
