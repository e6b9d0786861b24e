#pragma once

#include "comicinfo.h"
#include "comicpages.h"
#include "bookfolderstage.h"
#include "iformatparser.h"

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QVector>

// One page candidate of the archive scan.
struct CbzPageEntry
{
    QByteArray rawName;   // exactly as stored in the central directory
    QString displayName;  // decoded for sorting and suffix checks
    int ordinal = -1;     // number among the entries with a known image suffix
    bool leftOut = false; // above the largest page: not read
    // Of the first entry of this name, which a look-up by name finds: its
    // uncompressed size and its picture's size from its head.
    quint64 size = 0;
    QSize pixels{-1, -1};
};

// Comic books in ZIP archives. The archive is copied whole into the book's
// data folder as "book.cbz" and every page is an image paragraph naming its
// entry there ("zipraw://<copy>::<base64 name>"); nothing is extracted. The
// archive is read by a decoding helper (ComicArchive), never here.
//
// The cover and the copy are staged (BookFolderStage) and swapped in once the
// import's transaction has committed.
class CbzParser : public IFormatParser
{
public:
    static constexpr int MaxNameBytes = 65535;
    static constexpr quint64 MaxPageBytes = quint64(MaxComicPageBytes);
    static constexpr int MaxPages = MaxComicPages;
    static constexpr quint64 MaxTotalPageBytes = quint64(MaxComicUnpackedBytes);
    static constexpr quint64 MaxComicInfoBytes = quint64(::MaxComicInfoBytes);

    CbzParser();
    ~CbzParser() override = default;

    static IFormatParser *create();

    ParseResult parseBookInfo(const QString &filePath) override;
    ParseResult parseChapters(const QString &filePath, NovelInfo *novel) override;
    bool parseUnified(const QVector<ChapterInfo *> &chapters, const QString &novelId,
                      UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao) override;
    bool finishImport(bool success) override;
    void startHelper() override;
    BookFolderStage *folderStage() override { return &m_stage; }

    // Lower-case format suffix of the entry ("jpg" and "jpe" give "jpeg").
    static QByteArray imageFormatKey(const QByteArray &rawName, const QString &displayName);
    // A page the image reader can read, not hidden and not macOS metadata.
    static bool isImageEntry(const QByteArray &rawName, const QString &displayName);
    // Reading order: natural order of the display names, raw bytes on ties.
    static void naturalSort(QVector<CbzPageEntry> &entries);
    // Byte copy through QSaveFile: the target is replaced only when complete.
    static bool copyBookFile(const QString &source, const QString &target);
    static ComicInfo parseComicInfo(const QByteArray &xml) { return ::parseComicInfo(xml); }

private:
    QString zipPath;
    QString formatLabel;
    QVector<CbzPageEntry> pages;
    // The scanned file as it was: the pages' sizes hold for it alone.
    QByteArray scannedIdentity;
    bool sizesHold = false;

    QString m_stagedCopy;
    BookFolderStage m_stage;
};
