#include "pdfclient.h"

#include "bookfolder.h"
#include "bookidentity.h"

#include <QHash>
#include <QThread>
#include <QtDebug>

#include <mutex>

namespace PdfClient {

namespace {

// Verdicts on recently checked files: an import opens its book several
// times, reading asks for it once a page, and each file is walked once.
class Verdicts
{
public:
    bool find(const QByteArray &identity, PdfAnswers::Verdict *verdict)
    {
        const std::lock_guard<std::mutex> locked(m_lock);
        const auto found = m_known.constFind(identity);
        if (found == m_known.constEnd())
            return false;
        *verdict = *found;
        return true;
    }
    void store(const QByteArray &identity, const PdfAnswers::Verdict &verdict)
    {
        const std::lock_guard<std::mutex> locked(m_lock);
        if (m_known.size() >= 64)
            m_known.clear();
        m_known.insert(identity, verdict);
    }

private:
    std::mutex m_lock;
    QHash<QByteArray, PdfAnswers::Verdict> m_known;
};

Verdicts &verdicts()
{
    static Verdicts known;
    return known;
}

bool held(const QString &path, const QByteArray &identity, PdfAnswers::Verdict *verdict)
{
    if (identity.isEmpty())
        return false;
    if (verdicts().find(identity, verdict))
        return true;
    if (!BookFolder::readVerdict(path, identity, verdict))
        return false;
    verdicts().store(identity, *verdict);
    return true;
}

DecodeService::Result failed(DecodeService::Status status)
{
    DecodeService::Result result;
    result.status = status;
    return result;
}

// What a request on a book that is not held gets, by why it is not.
DecodeService::Status refusal(Verdict why)
{
    switch (why) {
    case Verdict::OverBudget:
        return DecodeService::Status::Refused;
    case Verdict::Failed:
        return DecodeService::Status::Failed;
    case Verdict::Unavailable:
        return DecodeService::Status::Unavailable;
    case Verdict::Held:
    case Verdict::Refused:
    case Verdict::Unreadable:
        break;
    }
    return DecodeService::Status::Unreadable;
}

} // namespace

bool heldVerdict(const QString &path, PdfAnswers::Verdict *verdict)
{
    return held(path, BookIdentity::ofPath(path), verdict);
}

Verdict verdict(const QString &path, PdfAnswers::Verdict *verdict, quint64 *book)
{
    const QByteArray identity = BookIdentity::ofPath(path);
    if (identity.isEmpty())
        return Verdict::Unreadable;
    const quint64 key = BookIdentity::key(identity);
    PdfAnswers::Verdict found;
    if (!held(path, identity, &found)) {
        DecodeWire::PdfPart pdf;
        pdf.page = 0;
        pdf.book = key;
        const DecodeService::Result result = DecodeService::readPdf(DecodeWire::Kind::PdfCheck, path, pdf);
        // The check opens the book's document for the requests after it.
        if (result.openedMs >= 0)
            qDebug().noquote() << "[PdfPerf] documentLoad elapsedMs=" << result.openedMs << "path=" << path
                               << "thread=" << QString::number(quintptr(QThread::currentThreadId()), 16);
        if (result.status == DecodeService::Status::Refused) {
            qWarning().noquote() << "[PdfClient] PDF 超出处理预算:" << path;
            return Verdict::OverBudget;
        }
        if (result.status == DecodeService::Status::Failed)
            return Verdict::Failed;
        if (result.status == DecodeService::Status::Unavailable)
            return Verdict::Unavailable;
        if (result.status != DecodeService::Status::Done)
            return Verdict::Unreadable;
        PdfAnswers::Book answer;
        if (!PdfAnswers::read(result.payload, &answer) || !answer.checked) {
            qWarning().noquote() << "[PdfClient] 解码进程的 PDF 回答不合规:" << path;
            return Verdict::Unreadable;
        }
        found = answer.verdict;
        verdicts().store(identity, found);
        BookFolder::writeVerdict(path, identity, found);
    }
    if (verdict)
        *verdict = found;
    if (book)
        *book = key;
    if (found.refusesBook()) {
        qWarning().noquote() << "[PdfClient] PDF 以不安全的名称指向文件，拒绝读取:" << path << found.cause;
        return Verdict::Refused;
    }
    return Verdict::Held;
}

DecodeService::Result draw(const QString &path, DecodeWire::PdfPart pdf, const DecodeWire::Policy &policy)
{
    PdfAnswers::Verdict found;
    const Verdict why = verdict(path, &found, &pdf.book);
    if (why != Verdict::Held)
        return failed(refusal(why));
    if (found.refusesPage(pdf.page))
        return failed(DecodeService::Status::SizeRefused);
    pdf.checked = 1;
    return DecodeService::drawPdfPage(path, pdf, policy);
}

DecodeService::Result read(DecodeWire::Kind kind, const QString &path, DecodeWire::PdfPart pdf)
{
    const Verdict why = verdict(path, nullptr, &pdf.book);
    if (why != Verdict::Held)
        return failed(refusal(why));
    pdf.checked = 1;
    return DecodeService::readPdf(kind, path, pdf);
}

}
