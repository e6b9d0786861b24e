#pragma once

#include "novelparser.h"
#include "pdfbook.h"
#include "pdfanswers.h"

#include <QSizeF>
#include <QString>

// The book record of a PDF: document information, data folder and a cover
// drawn from the first page, all read by the decoding helper.
class PdfNovelParser : public NovelParser
{
    Q_OBJECT
public:
    explicit PdfNovelParser(QObject *parent = nullptr);
    ~PdfNovelParser() override;

    // Where the cover is written instead of the book's data folder.
    void setCoverDir(const QString &dir) { m_coverDir = dir; }

    // Never null: a file that does not open still gets a record named after
    // it; the chapter step then refuses the book.
    NovelInfo *parseNovel(const QString &filePath) override;
    // The facts of the book the last parseNovel read; null when it read none.
    const PdfAnswers::Book *facts() const { return m_read ? &m_facts : nullptr; }
    // How the last parseNovel's reading of the book went: a book it could
    // not read is refused for that cause, never read again by the next step.
    PdfBook::Status status() const { return m_status; }

    // Whether the last parseNovel's cover went undrawn because no decoding
    // helper could draw it: the book is then not stored without it.
    bool coverUnavailable() const { return m_coverUnavailable; }

    // The saved cover's path, or empty: the first page of the book at path,
    // points in size, drawn by the decoding helper; none when that is over
    // its budget, and unavailable set when no helper could draw it.
    static QString saveCover(const QString &path, const QSizeF &points, const QString &dataDir,
                             bool *unavailable = nullptr);

    // The cover is rendered no larger than this on its longer side, whatever
    // the page size claims.
    static constexpr int MaxCoverRenderSide = 3200;
    static constexpr int MaxCoverSide = 1600;

private:
    QString m_coverDir;
    PdfAnswers::Book m_facts;
    bool m_read = false;
    bool m_coverUnavailable = false;
    PdfBook::Status m_status = PdfBook::Status::Unreadable;
};
