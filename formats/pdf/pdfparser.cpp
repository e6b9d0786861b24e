#include "pdfparser.h"

#include "chapterinfo.h"
#include "decodeservice.h"
#include "novelinfo.h"
#include "keys.h"
#include "parserregistry.h"
#include "paths.h"
#include "pdfchapterparser.h"
#include "pdfclient.h"
#include "pdffiles.h"
#include "pdfnovelparser.h"
#include "pdfunifiedparser.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QVariant>

namespace {

const ParserRegistration registration("pdf", &PdfParser::create);

QString translated(const char *text)
{
    return QCoreApplication::translate("PdfParser", text);
}

}

PdfParser::PdfParser()
    : m_novelParser(new PdfNovelParser)
    , m_chapterParser(new PdfChapterParser)
{
}

PdfParser::~PdfParser()
{
    delete m_chapterParser;
    delete m_novelParser;
}

IFormatParser *PdfParser::create()
{
    return new PdfParser;
}

void PdfParser::startHelper()
{
    DecodeService::prepare(DecodeWire::Kind::PdfCheck);
}

ParseResult PdfParser::parseBookInfo(const QString &filePath)
{
    if (!m_stage.begin(bookIdForPath(filePath)))
        return ParseResult::failed(translated("无法准备书籍目录"));
    m_novelParser->setCoverDir(m_stage.stageDir());
    // The cover is drawn here, before the chapters are read, not beside
    // them: two requests at once would start a second helper, which costs
    // more than the wait.
    NovelInfo *novel = m_novelParser->parseNovel(filePath);
    if (!novel)
        return ParseResult::failed(translated("解析 PDF 元信息失败"));
    if (m_novelParser->coverUnavailable()) {
        delete novel;
        return ParseResult::failed(translated("PDF 封面暂时无法解码，请稍后再试"));
    }
    if (!novel->coverPath().isEmpty())
        novel->setCoverPath(m_stage.final(novel->coverPath()));
    return ParseResult::ofNovel(novel);
}

ParseResult PdfParser::parseChapters(const QString &filePath, NovelInfo *novel)
{
    if (!novel)
        return ParseResult::failed(translated("novelInfo 为空"));
    // A book whose facts could not be read is not imported under guessed ones.
    if (m_novelParser->status() != PdfBook::Status::Read)
        return ParseResult::failed(PdfChapterParser::openFailure(m_novelParser->status(), filePath));
    QString error;
    m_chapterParser->setFacts(m_novelParser->facts());
    const ChapterListResult list =
        m_chapterParser->parseChapters(filePath, m_stage.stageDir(), novel->id(), &error);
    // The copy is the checked file's bytes: its verdict is kept beside it.
    PdfAnswers::Verdict verdict;
    const QString copy =
        list.chapters.isEmpty() ? QString() : list.chapters.first()->property("pdfSourcePath").toString();
    if (!copy.isEmpty() && copy != filePath && PdfClient::heldVerdict(filePath, &verdict))
        m_stage.keepVerdict(copy, verdict);
    // Written into the stage, named where they will be once swapped in.
    for (ChapterInfo *chapter : list.chapters) {
        const QString source = chapter->property("pdfSourcePath").toString();
        chapter->setPath(m_stage.final(chapter->path()));
        chapter->setProperty("pdfSourcePath", m_stage.final(source));
        chapter->setProperty("pdfReadPath", source);
    }
    if (list.chapters.isEmpty())
        return ParseResult::failed(error.isEmpty() ? translated("未解析到章节") : error);
    return ParseResult::ofChapters(list.chapters);
}

bool PdfParser::parseUnified(const QVector<ChapterInfo *> &chapters, const QString &novelId,
                             UnifiedParagraphDao *paragraphDao, UnifiedChunkDao *chunkDao)
{
    return PdfUnifiedParser::parseAndStore(chapters, novelId, paragraphDao, chunkDao,
                                           m_chapterParser->pagePoints());
}

bool PdfParser::finishImport(bool success)
{
    if (!success)
        m_stage.abandon();
    return true;
}
