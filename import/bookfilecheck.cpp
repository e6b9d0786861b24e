#include "bookfilecheck.h"

#include "archiveanswers.h"
#include "confinement.h"
#include "iformatparser.h"
#include "zipfile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QVector>
#include <QXmlStreamReader>
#include <QtEndian>

#include <sys/stat.h>

namespace BookFileCheck {

namespace {

// What the bytes of a file are, as far as its first bytes and its end tell.
enum class Content {
    Unknown,
    Text,
    Zip,        // a ZIP that is neither of the two below
    Epub,
    ComicZip,   // a ZIP of pictures
    Pdf,
    Mobi,       // PalmDB: MOBI, KF8 or PalmDOC
    Fb2,
    Rar,
    SevenZip,
    Tar,
    // gzip, bzip2 or xz: a compressed tar or anything else.
    Compressed,
    Image,
};

constexpr qint64 HeadBytes = 4096;
// Bounds the central directory read to classify a ZIP by its entry names.
constexpr qint64 CentralDirectoryLimit = 8 * 1024 * 1024;
// container.xml names its package in its first lines; more is not a container.
constexpr qint64 ContainerLimit = 64 * 1024;
// A PDF's trailer (and with it /Encrypt) sits at its end, or, linearised, near its start.
constexpr qint64 PdfTrailerBytes = 64 * 1024;

QString tr(const char *text)
{
    return QCoreApplication::translate("BookFileCheck", text);
}

// What stands at a path that is there but is no regular file, as a reader
// calls it; empty for a regular file or nothing at all. Never opened: a FIFO
// would block the import until something wrote to it.
QString notAFile(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || S_ISREG(status.st_mode))
        return QString();
    if (S_ISDIR(status.st_mode))
        return tr("文件夹");
    if (S_ISFIFO(status.st_mode))
        return tr("命名管道（FIFO）");
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return tr("设备");
    return tr("特殊文件");
}

// A little-endian number at a place the caller has checked lies inside bytes.
template <typename T>
T le(const QByteArray &bytes, int at)
{
    return qFromLittleEndian<T>(bytes.constData() + at);
}

QByteArray readAt(QFile &file, qint64 offset, qint64 length)
{
    return file.seek(offset) ? file.read(length) : QByteArray();
}

struct Inspection
{
    bool exists = false;
    bool readable = false;
    qint64 size = 0;
    QByteArray head;
    Content content = Content::Unknown;
    bool cutOff = false;   // an archive whose end or directory is missing
    bool unsorted = false; // a ZIP whose entries were not looked at
    bool noPackage = false; // an EPUB without a package document to read
};

// The package document container.xml names, as the EPUB parser takes it
// (the first rootfile's full-path); empty when there is none to read.
QByteArray containerPackage(unzFile zip)
{
    unz_file_info64 info{};
    if (unzLocateFile(zip, "META-INF/container.xml", 1) != UNZ_OK
        || unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK
        || info.uncompressed_size > quint64(ContainerLimit) || unzOpenCurrentFile(zip) != UNZ_OK)
        return QByteArray();
    QByteArray text(int(info.uncompressed_size), '\0');
    const int read = unzReadCurrentFile(zip, text.data(), unsigned(text.size()));
    unzCloseCurrentFile(zip);
    if (read != text.size())
        return QByteArray();
    QXmlStreamReader xml(text);
    while (!xml.atEnd() && !xml.hasError()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("rootfile"))
            return xml.attributes().value(QLatin1String("full-path")).toUtf8();
    }
    return QByteArray();
}

// EPUB when the package says so by its first entry or its entry names, a
// comic when it holds pictures and no documents; cut off when its directory
// cannot be read. The directory is read as the parsers read it (minizip):
// ZIP64 and data before the archive as unzip takes them.
void inspectZip(const QString &path, Inspection &result)
{
    const QByteArray &head = result.head;
    bool firstIsMimetype = false;
    if (head.size() >= 30 && head.startsWith("PK\x03\x04")) {
        const int nameLength = int(le<quint16>(head, 26));
        const int dataAt = 30 + nameLength + int(le<quint16>(head, 28));
        firstIsMimetype = head.mid(30, nameLength) == "mimetype" && head.mid(dataAt, 20) == "application/epub+zip";
    }
    const unzFile zip = openZipFile(QFile::encodeName(path).constData());
    if (!zip) {
        result.cutOff = true;
        return;
    }
    result.content = firstIsMimetype ? Content::Epub : Content::Zip;
    static const QStringList pictureSuffixes{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                             QStringLiteral("gif"), QStringLiteral("webp"), QStringLiteral("bmp")};
    bool package = false, pictures = false, documents = false;
    qint64 directoryBytes = 0;
    QByteArray buffer;
    unsigned long long read = 0;
    int rc = unzGoToFirstFile(zip);
    for (; rc == UNZ_OK; rc = nextZipEntry(zip, ++read)) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        directoryBytes += 46 + qint64(info.size_filename) + qint64(info.size_file_extra) + qint64(info.size_file_comment);
        // Too many names to read here: left to the format's reader.
        if (directoryBytes > CentralDirectoryLimit) {
            result.unsorted = true;
            unzClose(zip);
            return;
        }
        buffer.resize(int(info.size_filename) + 1);
        if (unzGetCurrentFileInfo64(zip, &info, buffer.data(), uLong(buffer.size()), nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        const QString name = QString::fromUtf8(buffer.constData(), int(info.size_filename)).toLower();
        package = package || name == QLatin1String("meta-inf/container.xml") || name.endsWith(QLatin1String(".opf"));
        const QString suffix = QFileInfo(name).suffix();
        documents = documents || suffix.startsWith(QLatin1String("htm")) || suffix == QLatin1String("xhtml");
        pictures = pictures || pictureSuffixes.contains(suffix);
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE) {
        unzClose(zip);
        result.cutOff = true;
        return;
    }
    // The parser looks for no other package when container.xml names one.
    const QByteArray named = package ? containerPackage(zip) : QByteArray();
    const bool namedMissing = !named.isEmpty() && unzLocateFile(zip, named.constData(), 1) != UNZ_OK;
    unzClose(zip);
    if (namedMissing && (firstIsMimetype || package)) {
        result.content = Content::Epub;
        result.noPackage = true;
    } else if (firstIsMimetype)
        result.noPackage = !package;
    else if (package)
        result.content = Content::Epub;
    else if (pictures && !documents)
        result.content = Content::ComicZip;
}

// 7z names where its header lies, at the end: a file shorter than that is cut off.
bool sevenZipCutOff(const Inspection &result)
{
    if (result.head.size() < 32)
        return true;
    const quint64 offset = le<quint64>(result.head, 12);
    const quint64 length = le<quint64>(result.head, 20);
    const quint64 room = quint64(result.size) - 32;
    return offset > room || length > room - offset;
}

// A PalmDB lists where each record starts: a file that ends before its
// table does, or before its last record starts, was cut off. Record counts
// are 16 bits, so the table read is at most 512 KiB.
bool palmRecordsCutOff(QFile &file, qint64 size)
{
    constexpr qint64 TableAt = 78;
    const QByteArray count = readAt(file, 76, 2);
    if (count.size() < 2)
        return true;
    const qint64 records = qFromBigEndian<quint16>(count.constData());
    if (TableAt + 8 * records > size)
        return true;
    const QByteArray table = readAt(file, TableAt, 8 * records);
    quint32 last = 0;
    for (qint64 i = 0; i + 8 <= table.size(); i += 8)
        last = qMax(last, qFromBigEndian<quint32>(table.constData() + i));
    return records > 0 && qint64(last) >= size;
}

bool isFb2(const QByteArray &head)
{
    // UTF-16 books too: their ASCII is the same with the zero bytes taken out.
    QByteArray ascii = head;
    ascii.replace('\0', QByteArray());
    return ascii.contains("<FictionBook") || ascii.contains(":FictionBook");
}

Inspection inspect(const QString &path)
{
    Inspection result;
    const QFileInfo info(path);
    result.exists = info.exists() && info.isFile();
    if (!result.exists)
        return result;
    result.size = info.size();
    QFile file(path);
    result.readable = file.open(QIODevice::ReadOnly);
    if (!result.readable || result.size == 0)
        return result;
    result.head = file.read(HeadBytes);
    const QByteArray &head = result.head;

    if (head.startsWith("PK\x03\x04") || head.startsWith("PK\x05\x06")) {
        result.content = Content::Zip;
        inspectZip(path, result);
    } else if (head.left(1024).contains("%PDF-")) {
        result.content = Content::Pdf;
    } else if (head.startsWith("Rar!\x1a\x07")) {
        result.content = Content::Rar;
    } else if (head.startsWith("7z\xbc\xaf\x27\x1c")) {
        result.content = Content::SevenZip;
        result.cutOff = sevenZipCutOff(result);
    } else if (head.mid(60, 8) == "BOOKMOBI" || head.mid(60, 8) == "TEXtREAd") {
        result.content = Content::Mobi;
        result.cutOff = palmRecordsCutOff(file, result.size);
    } else if (ArchiveAnswers::isTarHeader(head)) {
        result.content = Content::Tar;
    } else if (head.startsWith("\x1f\x8b\x08") || (head.startsWith("BZh") && head.mid(4, 6) == "1AY&SY")
               || head.startsWith(QByteArray("\xfd" "7zXZ\x00", 6))) {
        // Whether a tar is inside, the comic's reader tells.
        result.content = Content::Compressed;
    } else if (head.startsWith("\x89PNG") || head.startsWith("\xff\xd8\xff") || head.startsWith("GIF8")
               || (head.startsWith("RIFF") && head.mid(8, 4) == "WEBP")) {
        result.content = Content::Image;
    } else if (isFb2(head)) {
        result.content = Content::Fb2;
    } else if (!head.contains('\0') || head.startsWith("\xff\xfe") || head.startsWith("\xfe\xff")) {
        result.content = Content::Text;
    } else {
        // Bytes before a ZIP (a self-extractor, a prefix): the archive is
        // found from its end, as unzip finds it.
        Inspection zip = result;
        inspectZip(path, zip);
        if (!zip.cutOff)
            result = zip;
    }
    return result;
}

// How a reader knows the content, and the suffix that would import it. A
// name that starts with Latin letters brings the space before it.
struct ContentName
{
    Content content;
    const char *name;
    const char *suffix;
};

const ContentName Names[] = {
    {Content::Text, QT_TRANSLATE_NOOP("BookFileCheck", "纯文本"), ".txt"},
    {Content::Zip, QT_TRANSLATE_NOOP("BookFileCheck", " ZIP 压缩包"), nullptr},
    {Content::Epub, QT_TRANSLATE_NOOP("BookFileCheck", " EPUB 电子书"), ".epub"},
    {Content::ComicZip, QT_TRANSLATE_NOOP("BookFileCheck", " ZIP 漫画压缩包"), ".cbz"},
    {Content::Pdf, QT_TRANSLATE_NOOP("BookFileCheck", " PDF 文档"), ".pdf"},
    {Content::Mobi, QT_TRANSLATE_NOOP("BookFileCheck", " MOBI 电子书"), ".mobi"},
    {Content::Fb2, QT_TRANSLATE_NOOP("BookFileCheck", " FB2 电子书"), ".fb2"},
    {Content::Rar, QT_TRANSLATE_NOOP("BookFileCheck", " RAR 压缩包"), ".cbr"},
    {Content::SevenZip, QT_TRANSLATE_NOOP("BookFileCheck", " 7z 压缩包"), ".cb7"},
    {Content::Tar, QT_TRANSLATE_NOOP("BookFileCheck", " tar 归档"), ".cbt"},
    {Content::Compressed, QT_TRANSLATE_NOOP("BookFileCheck", " gzip、bzip2 或 xz 压缩数据"), nullptr},
    {Content::Image, QT_TRANSLATE_NOOP("BookFileCheck", "图片"), nullptr},
};

// The contents a suffix's parser reads; a strict suffix also refuses what
// cannot be told (its format always starts the same way).
struct Expectation
{
    QVector<Content> accepted;
    bool strict = false;
};

Expectation expected(const QString &suffix)
{
    const QVector<Content> archives{Content::Zip, Content::Epub, Content::ComicZip,
                                    Content::Rar, Content::SevenZip, Content::Tar, Content::Compressed};
    if (suffix == QLatin1String("epub"))
        return {{Content::Epub}, true};
    // Whether a compressed file holds a tar only the comic's reader tells:
    // its parser then names the suffix that imports it.
    if (suffix == QLatin1String("cbz"))
        return {{Content::Zip, Content::Epub, Content::ComicZip, Content::Compressed}, true};
    if (suffix == QLatin1String("cbr") || suffix == QLatin1String("cb7"))
        return {archives, true};
    if (suffix == QLatin1String("cbt"))
        return {archives, false};
    if (suffix == QLatin1String("pdf"))
        return {{Content::Pdf}, true};
    if (suffix == QLatin1String("mobi") || suffix == QLatin1String("azw3") || suffix == QLatin1String("kf8"))
        return {{Content::Mobi}, false};
    if (suffix == QLatin1String("fb2"))
        return {{Content::Fb2, Content::Text}, false};
    if (suffix == QLatin1String("txt"))
        return {{Content::Text, Content::Fb2}, false};
    return {};
}

bool isComicLabel(const QString &label)
{
    return label == QLatin1String("CBZ") || label == QLatin1String("CBR") || label == QLatin1String("CB7")
        || label == QLatin1String("CBT");
}

QString wrongFormat(const QString &label, Content content)
{
    for (const ContentName &entry : Names) {
        if (entry.content != content)
            continue;
        const QString name = tr(entry.name);
        if (!entry.suffix)
            return tr("文件不是 %1 格式，而是%2").arg(label, name);
        return tr("文件不是 %1 格式，而是%2；请把扩展名改为 %3 后再导入")
            .arg(label, name, QLatin1String(entry.suffix));
    }
    if (isComicLabel(label))
        return notComicArchive(label);
    return tr("文件不是 %1 格式，无法识别其内容").arg(label);
}

bool withoutText(const Inspection &result)
{
    if (result.size > result.head.size())
        return false;
    QByteArray bytes = result.head;
    bytes.replace('\0', QByteArray());
    QString text = QString::fromUtf8(bytes);
    text.remove(QChar(0xfeff));
    return text.trimmed().isEmpty();
}

}

QString refusal(const QString &path)
{
    // Whatever its name: a folder is no book of any format.
    const QString other = notAFile(path);
    if (!other.isEmpty())
        return tr("不是书籍文件：这是一个%1").arg(other);
    const QString suffix = QFileInfo(path).suffix().toLower();
    const Expectation expectation = expected(suffix);
    if (expectation.accepted.isEmpty())
        return QString();   // a format this check does not know
    const Inspection result = inspect(path);
    if (!result.exists)
        return tr("文件不存在");
    if (!result.readable)
        return tr("无法读取文件：没有读取权限");
    if (result.size == 0)
        return tr("文件为空");

    const QString label = suffix.toUpper();
    const bool told = result.content != Content::Unknown && result.content != Content::Text;
    const bool accepted = expectation.accepted.contains(result.content)
        || (result.unsorted && expectation.accepted.contains(Content::Epub));
    // A ZIP whose directory is gone cannot be told from a damaged book of
    // this format: its damage is what the reader can act on.
    const bool untoldZip = result.cutOff && result.content == Content::Zip;
    if (!accepted && !untoldZip && (expectation.strict || told))
        return wrongFormat(label, result.content);
    if (result.cutOff)
        return damaged(label);
    // A comic's pictures are its pages whatever else it holds: only an EPUB needs its package.
    if (result.noPackage && suffix == QLatin1String("epub"))
        return tr("%1 文件不完整：找不到书的内容清单（.opf 文件），无法读取").arg(label);
    if (expectation.accepted.contains(Content::Text) && withoutText(result))
        return tr("文件中没有可读的文字");
    return QString();
}

QString wrongComicContainer(const QString &label, ArchiveAnswers::Container container, bool holdsTar)
{
    switch (container) {
    case ArchiveAnswers::Container::Zip:
        return wrongFormat(label, Content::ComicZip);
    case ArchiveAnswers::Container::Rar4:
    case ArchiveAnswers::Container::Rar5:
        return wrongFormat(label, Content::Rar);
    case ArchiveAnswers::Container::SevenZip:
        return wrongFormat(label, Content::SevenZip);
    case ArchiveAnswers::Container::Tar:
        return wrongFormat(label, Content::Tar);
    case ArchiveAnswers::Container::TarGzip:
    case ArchiveAnswers::Container::TarBzip2:
    case ArchiveAnswers::Container::TarXz:
        return wrongFormat(label, holdsTar ? Content::Tar : Content::Compressed);
    case ArchiveAnswers::Container::None:
        break;
    }
    return notComicArchive(label);
}

QString notComicArchive(const QString &label)
{
    return tr("%1 文件不是漫画压缩包（ZIP、RAR、7z 或 tar），无法导入").arg(label);
}

QString damaged(const QString &label)
{
    return tr("%1 文件已损坏或不完整（可能没有下载完），请重新获取该文件").arg(label);
}

namespace {

// What a PDF's bytes show of why it could not be read (locked, cut off);
// empty when they show nothing.
QString pdfCause(const QString &path)
{
    if (inspect(path).content != Content::Pdf)
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const qint64 size = file.size();
    const qint64 tailLength = qMin(size, PdfTrailerBytes);
    const QByteArray tail = readAt(file, size - tailLength, tailLength);
    const QByteArray head = readAt(file, 0, qMin(size - tailLength, PdfTrailerBytes));
    if (tail.contains("/Encrypt") || head.contains("/Encrypt"))
        return tr("PDF 文件有密码保护，请先解除密码再导入");
    if (!tail.right(1024).contains("%%EOF"))
        return damaged(QStringLiteral("PDF"));
    return QString();
}

}

QString tooManyChapters()
{
    return tr("书中章节过多（超过 %1 章），无法导入").arg(MaxBookChapters);
}

QString helperMissing()
{
    return tr("程序安装不完整（缺少解码组件 %1），请重新安装本程序").arg(QLatin1String(Confinement::kHelperName));
}

bool helperGone()
{
    return Confinement::helperPath().isEmpty() || Confinement::cannotStart();
}

QString explainFailure(const QString &path, const QString &parserMessage)
{
    const QString cause = pdfCause(path);
    if (!cause.isEmpty())
        return cause;
    if (helperGone())
        return helperMissing();
    const QString suffix = QFileInfo(path).suffix().toLower();
    const Content content = inspect(path).content;
    // An FB2 whose XML breaks off or does not nest was cut or damaged on the way.
    if (suffix == QLatin1String("fb2") && content == Content::Fb2
        && parserMessage == QStringLiteral("FB2 XML 结构无效"))
        return damaged(QStringLiteral("FB2"));
    // Bytes that decode to no text in any encoding are not a text file.
    if (suffix == QLatin1String("txt") && content == Content::Unknown)
        return wrongFormat(QStringLiteral("TXT"), content);
    return parserMessage;
}

}
