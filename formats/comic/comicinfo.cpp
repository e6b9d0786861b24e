/*
 * Reads a ComicInfo.xml document into a ComicInfo value and maps that value onto a book record.
 * parseComicInfo fills the known text fields and the front cover index. comicInfoTitle and
 * comicInfoPublishDate derive the title and the date from those fields, and applyComicInfo writes
 * everything into a NovelInfo. A document with any parse error yields an empty ComicInfo, so the
 * title falls back to the file name and the other fields stay empty.
 */
#include "comicinfo.h"

#include "bookauthor.h"
#include "novelinfo.h"

#include <QXmlStreamReader>

namespace {

// Element names are compared case-sensitively. An unknown name gives nullptr and is ignored, and a
// repeated element overwrites the earlier text.
QString *textField(ComicInfo &info, QStringRef name)
{
    if (name == QLatin1String("Title")) return &info.title;
    if (name == QLatin1String("Series")) return &info.series;
    if (name == QLatin1String("Number")) return &info.number;
    if (name == QLatin1String("Writer")) return &info.writer;
    if (name == QLatin1String("Penciller")) return &info.penciller;
    if (name == QLatin1String("Summary")) return &info.summary;
    if (name == QLatin1String("Genre")) return &info.genre;
    if (name == QLatin1String("LanguageISO")) return &info.languageIso;
    if (name == QLatin1String("Publisher")) return &info.publisher;
    if (name == QLatin1String("Year")) return &info.year;
    if (name == QLatin1String("Month")) return &info.month;
    if (name == QLatin1String("Day")) return &info.day;
    return nullptr;
}

} // namespace

ComicInfo parseComicInfo(const QByteArray &xml)
{
    ComicInfo info;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        // Matching uses the local name at any depth. A child element inside a text field is an
        // error under ErrorOnUnexpectedElement, which empties the whole result.
        const QStringRef name = reader.name();
        if (name == QLatin1String("Page")) {
            const QXmlStreamAttributes attributes = reader.attributes();
            // Type is compared without case. Image must be a non-negative base-10 number, and the
            // last matching Page wins.
            if (attributes.value(QLatin1String("Type")).compare(QLatin1String("FrontCover"), Qt::CaseInsensitive) == 0) {
                bool ok = false;
                const int image = attributes.value(QLatin1String("Image")).toString().toInt(&ok, 10);
                if (ok && image >= 0)
                    info.frontCoverIndex = image;
            }
        } else if (QString *field = textField(info, name)) {
            *field = reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement).trimmed();
        }
    }
    // All or nothing: a half-read document is not trusted.
    if (reader.hasError())
        return ComicInfo();
    return info;
}

// Series "Saga" with Number "3" gives "Saga #3". Series alone gives "Saga". A Title, when present,
// wins over both.
QString comicInfoTitle(const ComicInfo &info, const QString &fileNameTitle)
{
    if (!info.title.isEmpty())
        return info.title;
    if (!info.series.isEmpty()) {
        if (info.number.isEmpty())
            return info.series;
        return QStringLiteral("%1 #%2").arg(info.series, info.number);
    }
    return fileNameTitle;
}

// The year text is kept as given. A month "3" and a day "7" add "-03-07", and without a year the
// result is empty.
QString comicInfoPublishDate(const ComicInfo &info)
{
    if (info.year.isEmpty())
        return QString();
    QString date = info.year;
    // A day without its month says nothing a date can hold; the year stays.
    if (!info.month.isEmpty()) {
        // rightJustified pads but never truncates, so a month "123" stays "123".
        date += QLatin1Char('-') + info.month.rightJustified(2, QLatin1Char('0'));
        if (!info.day.isEmpty())
            date += QLatin1Char('-') + info.day.rightJustified(2, QLatin1Char('0'));
    }
    return date;
}

// The writer is preferred, with the penciller used when the writer is empty. The category is the
// first comma-separated part of Genre, so "Action, Drama" gives "Action", while the tags keep the
// full text.
void applyComicInfo(const ComicInfo &info, const QString &fileNameTitle, NovelInfo *novel)
{
    novel->setTitle(comicInfoTitle(info, fileNameTitle));
    novel->setAuthor(bookAuthor({info.writer.isEmpty() ? info.penciller : info.writer}));
    novel->setDescription(info.summary.isEmpty() ? QStringLiteral("未知简介") : info.summary);
    novel->setCategory(info.genre.section(QLatin1Char(','), 0, 0).trimmed());
    novel->setTags(info.genre);
    novel->setLanguage(info.languageIso);
    novel->setPublisher(info.publisher);
    novel->setPublishDate(comicInfoPublishDate(info));
}
