/*
 * Gates every PDF request on a verdict about the file as it is now, keyed by its identity. The
 * verdict is looked up first in a small in-process cache behind one mutex, then in the copy
 * BookFolder keeps beside the book; failing both, a PdfCheck request to DecodeService makes it,
 * and the result is stored in both places. draw and read take the verdict through verdictOf and
 * turn anything but Held into a failed Result via refusal. draw also refuses pages the verdict
 * bounds by size or by earlier CPU cost, and writes a new CPU refusal back into the cached and
 * stored verdict.
 */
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
    // Copies the cached verdict into *verdict and returns true; on a miss it returns false and
    // leaves *verdict untouched.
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
        // Once 64 verdicts are held the whole table is emptied rather than one entry evicted; a
        // dropped verdict is read back from BookFolder by held on its next use.
        if (m_known.size() >= 64)
            m_known.clear();
        m_known.insert(identity, verdict);
    }
    // A page refused for its work on cpu: added to the verdict held, and
    // to the one kept beside the book.
    void refuseWork(const QString &path, const QByteArray &identity, int page, int cpu)
    {
        const std::lock_guard<std::mutex> locked(m_lock);
        // Only a verdict already in the cache is updated, and only if it does not already refuse
        // this page at this cpu, so a repeated refusal rewrites nothing on disk.
        const auto found = m_known.find(identity);
        if (found == m_known.end() || found->refusesWork(page, cpu))
            return;
        found->costlyPages.insert(page, cpu);
        // Written under the lock so the copy beside the book matches the cached one.
        BookFolder::writeVerdict(path, identity, *found);
    }

private:
    std::mutex m_lock;
    QHash<QByteArray, PdfAnswers::Verdict> m_known;
};

Verdicts &verdicts()
{
    // Function-local static, built once on first use and shared by every thread.
    static Verdicts known;
    return known;
}

bool held(const QString &path, const QByteArray &identity, PdfAnswers::Verdict *verdict)
{
    // An empty identity is never looked up, in the cache or on disk.
    if (identity.isEmpty())
        return false;
    if (verdicts().find(identity, verdict))
        return true;
    if (!BookFolder::readVerdict(path, identity, verdict))
        return false;
    // A verdict read from disk is cached so later calls skip BookFolder.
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
    // Held, Refused and Unreadable all end as Unreadable; callers only pass non-Held verdicts, so
    // a Refused book reaches them as Unreadable.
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

namespace {

Verdict verdictOf(const QString &path, PdfAnswers::Verdict *verdict, quint64 *book, QByteArray *identityOut)
{
    // identityOut gets the identity even when it is empty, for draw to record refused work under
    // it.
    const QByteArray identity = BookIdentity::ofPath(path);
    if (identityOut)
        *identityOut = identity;
    if (identity.isEmpty())
        return Verdict::Unreadable;
    const quint64 key = BookIdentity::key(identity);
    PdfAnswers::Verdict found;
    if (!held(path, identity, &found)) {
        DecodeWire::PdfPart pdf;
        // The check covers the whole book, as page 0, under the identity's key.
        pdf.page = 0;
        pdf.book = key;
        const DecodeService::Result result = DecodeService::readPdf(DecodeWire::Kind::PdfCheck, path, pdf);
        // The check opens the book's document for the requests after it.
        if (result.openedMs >= 0)
            qDebug().noquote() << "[PdfPerf] documentLoad elapsedMs=" << result.openedMs << "path=" << path
                               << "thread=" << QString::number(quintptr(QThread::currentThreadId()), 16);
        if (result.status == DecodeService::Status::Refused) {
            qWarning().noquote() << "[PdfClient] PDF 超出处理预算:" << path;
            // On this and the other failed checks below, *verdict and *book are left unwritten and
            // nothing is cached.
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
        // A fresh verdict is cached and kept beside the book, so the check runs once per file as
        // it is now.
        verdicts().store(identity, found);
        BookFolder::writeVerdict(path, identity, found);
    }
    if (verdict)
        *verdict = found;
    if (book)
        *book = key;
    // A verdict that refuses the book still fills *verdict and *book before Refused is returned.
    if (found.refusesBook()) {
        qWarning().noquote() << "[PdfClient] PDF 以不安全的名称指向文件，拒绝读取:" << path << found.cause;
        return Verdict::Refused;
    }
    return Verdict::Held;
}

} // namespace

Verdict verdict(const QString &path, PdfAnswers::Verdict *verdict, quint64 *book)
{
    return verdictOf(path, verdict, book, nullptr);
}

DecodeService::Result draw(const QString &path, DecodeWire::PdfPart pdf, const DecodeWire::Policy &policy)
{
    PdfAnswers::Verdict found;
    QByteArray identity;
    // verdictOf overwrites the caller's pdf.book with the identity's key.
    const Verdict why = verdictOf(path, &found, &pdf.book, &identity);
    if (why != Verdict::Held)
        return failed(refusal(why));
    if (found.refusesPage(pdf.page))
        return failed(DecodeService::Status::SizeRefused);
    // Over a budget as large before, in this session or an earlier one.
    const int cpu = DecodeService::requestCpuMilliseconds();
    if (found.refusesWork(pdf.page, cpu)) {
        DecodeService::Result result = failed(DecodeService::Status::Refused);
        // The CPU figure recorded for the page is reported; below kWaitedCpuMilliseconds the
        // current budget, if there is one, is told of a short refusal.
        result.refusedAtCpu = found.costlyPages.value(pdf.page);
        const std::shared_ptr<DecodeService::Budget> budget = DecodeService::currentBudget();
        if (budget && result.refusedAtCpu < DecodeWire::kWaitedCpuMilliseconds)
            budget->noteShortRefusal();
        return result;
    }
    // Set only after the book is Held and the page passed both the size and cost checks.
    pdf.checked = 1;
    const DecodeService::Result result = DecodeService::drawPdfPage(path, pdf, policy);
    // Its own work only: a helper that died or could not start says nothing
    // of the page.
    if (result.status == DecodeService::Status::Refused && result.refusedAtCpu > 0)
        verdicts().refuseWork(path, identity, pdf.page, result.refusedAtCpu);
    return result;
}

DecodeService::Result read(DecodeWire::Kind kind, const QString &path, DecodeWire::PdfPart pdf)
{
    // Only the book's verdict applies here; read does no page size or cost check.
    const Verdict why = verdict(path, nullptr, &pdf.book);
    if (why != Verdict::Held)
        return failed(refusal(why));
    pdf.checked = 1;
    return DecodeService::readPdf(kind, path, pdf);
}

}
