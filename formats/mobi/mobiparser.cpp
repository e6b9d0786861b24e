/*
 * Registers one parser for the "mobi", "azw3" and "kf8" extensions and turns such a book into a
 * library record. parseBookInfo fills the member `book` from the Palm database, rejects encrypted
 * books and unsupported compression, then starts a staging area and extracts resources into it
 * before building the NovelInfo from the metadata and choosing a cover. The staging area, the data
 * folder and the name-to-path maps are shared between these steps. finishImport is called
 * afterwards and discards the staged data when the import failed.
 */
#include "mobiparser.h"

#include "bookauthor.h"
#include "bookrecord.h"
#include "keys.h"
#include "mobitext.h"
#include "novelinfo.h"
#include "parserregistry.h"
#include "paths.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Each registration runs during static initialisation, so these extensions map to a factory before
// any import can look them up.
const ParserRegistration mobiRegistration("mobi", &MobiParser::create);
const ParserRegistration azw3Registration("azw3", &MobiParser::createAzw3);
const ParserRegistration kf8Registration("kf8", &MobiParser::createKf8);

}

MobiParser::MobiParser() = default;
MobiParser::~MobiParser() = default;

IFormatParser *MobiParser::create()
{
    return new MobiParser;
}

// Each of the three factories returns a new, identical MobiParser, because KF8 versus MOBI is
// decided per book in parseBookInfo.
IFormatParser *MobiParser::createAzw3()
{
    return new MobiParser;
}

IFormatParser *MobiParser::createKf8()
{
    return new MobiParser;
}

ParseResult MobiParser::parseBookInfo(const QString &filePath)
{
    QString error;
    if (!openPalmDb(book, filePath, &error))
        return ParseResult::failed(error);
    // Refused before anything is written for the book.
    if (isEncrypted(book))
        return ParseResult::failed(QStringLiteral("不支持带 DRM 的 MOBI 文件"));
    // A book with a KF8 section is judged by that section's compression, and any other book by the
    // header's.
    const bool kf8 = hasKf8Section(book);
    if (!isSupportedCompression(kf8 ? book.kf8Section.compression : book.header.compression))
        return ParseResult::failed(QStringLiteral("MOBI 压缩方式不受支持"));

    const QString bookId = bookIdForPath(filePath);
    openedPath = filePath;
    // Nothing is staged until the checks above pass, so a rejected book leaves no data folder
    // behind.
    if (!stage.begin(bookId))
        return ParseResult::failed(QStringLiteral("无法创建 MOBI 数据目录"));
    dataDir = stage.dataDir();
    if (!extractResources(&error))
        return ParseResult::failed(error);

    const MobiBookMetadata &meta = book.metadata;
    NovelInfo *novel = newBookRecord(filePath, kf8 ? QStringLiteral("AZW3") : QStringLiteral("MOBI"));
    // With no title in the metadata, the file name without its last suffix is used, e.g.
    // "a.b.mobi" gives "a.b".
    novel->setTitle(meta.title.isEmpty() ? QFileInfo(filePath).completeBaseName() : meta.title);
    novel->setAuthor(bookAuthor(meta.authors));
    novel->setDescription(meta.description.isEmpty() ? QStringLiteral("未知简介") : meta.description);
    // The first subject becomes the category; with no subjects, value(0) gives an empty string.
    novel->setCategory(meta.subjects.value(0));
    novel->setTags(meta.subjects.join(QLatin1Char(',')));
    novel->setLanguage(meta.language);
    novel->setPublisher(meta.publisher);
    novel->setPublishDate(meta.publishingDate);
    novel->setIsbn(meta.isbn);
    // Caps the size at the largest signed 32-bit value.
    novel->setFileSize(qMin<qint64>(novel->fileSize(), 2147483647));
    novel->setLoadStatus(0);

    // Larger offsets are skipped, so the int cast and cover + 1 cannot overflow.
    if (book.coverOffset <= 0x7FFFFFFEu) {
        const int cover = int(book.coverOffset);
        // KF8 resources are looked up by the offset itself, while MOBI images are numbered one
        // higher: offset 0 looks up image 1.
        const QString name = kf8 ? resourceNamesByIndex.value(cover)
                                 : imageNamesByNumber.value(cover + 1);
        const QString path = savedFilePaths.value(name);
        if (!name.isEmpty() && !path.isEmpty())
            novel->setCoverPath(path);
    }

    return ParseResult::ofNovel(novel);
}

bool MobiParser::finishImport(bool success)
{
    // Always reports success; only a failed import abandons the staged files.
    if (!success)
        stage.abandon();
    return true;
}
