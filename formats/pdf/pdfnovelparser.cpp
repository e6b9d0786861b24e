/*
 * Builds the book record for one PDF file and draws its cover. parseNovel opens the book through
 * PdfBook and keeps the open status and the facts in members, which the later chapter step reads
 * through status(), facts() and coverUnavailable(). It then fills in the title, author,
 * description and language, and passes the first page's point size to saveCover. saveCover asks
 * the decoding helper to draw page 0, trims the picture, shortens very tall pages, scales it down
 * and writes a JPEG into the data folder. Each parseNovel call overwrites those members, so the
 * accessors describe only the most recent call.
 */
#include "pdfnovelparser.h"

#include "bookauthor.h"
#include "bookrecord.h"
#include "decodeservice.h"
#include "imageutil.h"
#include "logmanager.h"
#include "novelinfo.h"
#include "pdfbook.h"
#include "pdfclient.h"
#include "pdffiles.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <limits>

PdfNovelParser::PdfNovelParser(QObject *parent) : NovelParser(parent) {}

PdfNovelParser::~PdfNovelParser() = default;

NovelInfo *PdfNovelParser::parseNovel(const QString &filePath)
{
    const QFileInfo file(filePath);
    NovelInfo *novel = newBookRecord(filePath, QStringLiteral("PDF"));
    // A folder set through setCoverDir wins over the record's own data folder. The folder is
    // created before anything can be written into it.
    const QString dataDir = m_coverDir.isEmpty() ? novel->dataDir() : m_coverDir;
    QDir().mkpath(dataDir);
    // Readers of the record keep the size in 32 bits.
    novel->setFileSize(qMin<qint64>(file.size(), std::numeric_limits<qint32>::max()));

    // Cleared before the open, so a flag left by an earlier book never carries over to a file that
    // fails to open.
    m_coverUnavailable = false;
    PdfBook book(filePath);
    m_status = book.open();
    m_read = m_status == PdfBook::Status::Read;
    // The facts are kept even when the open failed; facts() hides them behind m_read.
    m_facts = book.facts();
    // An unreadable file still gets a record, named after the file's base name and with an empty
    // author, so the caller never receives null.
    if (!m_read) {
        qWarning().noquote() << "无法打开PDF文件:" << filePath;
        novel->setTitle(file.baseName());
        novel->setAuthor(bookAuthor({}));
        return novel;
    }
    const PdfAnswers::Book &facts = book.facts();
    // bookTitle returns the file's base name when the document carries no title.
    novel->setTitle(PdfFiles::bookTitle(facts.title, filePath));
    novel->setAuthor(bookAuthor({facts.author}));
    novel->setDescription(facts.subject.isEmpty() ? QStringLiteral("未知简介") : facts.subject);
    novel->setLanguage(QStringLiteral("zh_CN"));
    // A book whose pages are not read (none, or past the page bound) has no cover.
    if (facts.pagePoints.isEmpty())
        return novel;
    // Only the first page's size matters: the cover is always drawn from page 0.
    const QSizeF points = facts.pagePoints.first();
    const QString cover = saveCover(filePath, points, dataDir, &m_coverUnavailable);
    if (!cover.isEmpty())
        novel->setCoverPath(cover);
    return novel;
}

QString PdfNovelParser::saveCover(const QString &path, const QSizeF &points, const QString &dataDir,
                                  bool *unavailable)
{
    // Reset first, so the flag is only true when this call found no helper to draw the cover.
    if (unavailable)
        *unavailable = false;
    // A page with no positive side gets no cover and no helper request. The negated test also
    // catches NaN sizes.
    if (!(qMax(points.width(), points.height()) > 0))
        return QString();
    // A poster-sized (or UserUnit-scaled) page at screen dpi would need
    // gigabytes; the cover ends up at most MaxCoverSide anyway.
    DecodeWire::PdfPart pdf;
    pdf.page = 0;
    // The dpi fits the page width to the screen width, bounded to 100..300, or 200 when there is
    // no screen. For example, a 1920-pixel screen and a 612-point (8.5-inch) page give 1920 / 8.5
    // ≈ 225.9, which rounds to 226 dpi.
    pdf.dpi = PdfFiles::screenFitDpi(points.width(), 100, 300, 200);
    pdf.longestSide = MaxCoverRenderSide;
    const DecodeService::Result drawn = PdfClient::draw(path, pdf, DecodeWire::Policy());
    // A refused or failed drawing is only logged here. Its image stays null below, so the call
    // returns empty like a book without a cover.
    if (drawn.status == DecodeService::Status::Refused || drawn.status == DecodeService::Status::SizeRefused)
        qWarning().noquote() << "PDF封面超出处理预算，不生成封面:" << path;
    else if (drawn.status == DecodeService::Status::Failed)
        qWarning().noquote() << "PDF封面解码失败，不生成封面:" << path;
    // No helper drew it: that the book has no cover is not known.
    if (drawn.status == DecodeService::Status::Unavailable) {
        qWarning().noquote() << "PDF封面暂时无法解码:" << path;
        if (unavailable)
            *unavailable = true;
        return QString();
    }
    // Only a Done result supplies a picture; every other status falls through as a null image.
    QImage image = drawn.status == DecodeService::Status::Done ? drawn.image : QImage();
    if (image.isNull())
        return QString();

    image = ImageUtil::cropBorders(image, 8, 240);
    // The height check runs on the cropped image. A page taller than twice its width keeps only
    // its top 1.4 widths: 1000×2500 becomes 1000×1400.
    if (image.width() > 0 && image.height() > qRound(image.width() * 2.0))
        image = image.copy(0, 0, image.width(), qRound(image.width() * 1.4));
    // Scaled with its aspect kept so the longer side is at most MaxCoverSide: 3200×2000 becomes
    // 1600×1000.
    if (image.width() > MaxCoverSide || image.height() > MaxCoverSide)
        image = ImageUtil::smoothScaled(
            image, image.size().scaled(MaxCoverSide, MaxCoverSide, Qt::KeepAspectRatio));

    // The fixed file name means a later cover in the same folder replaces the earlier one.
    const QString saved = QDir(dataDir).absoluteFilePath(QLatin1String(PdfFiles::CoverFile));
    // JPEG quality 85. A failed save is reported as an empty path, the same as having no cover.
    if (!image.save(saved, "JPEG", 85))
        return QString();
    QLOG_INFO().noquote() << "PDF封面已保存:" << saved;
    return saved;
}
