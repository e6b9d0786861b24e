/*
 * Answers one PDF's questions through PdfClient, so the book itself is decoded outside this
 * process. open() first asks for a verdict, then requests the book's facts, and maps each
 * DecodeService status onto a PdfBook status. pageText and pageWords both go through page(), which
 * fetches one page per request and caches the result per kind. A shared flag, m_overBudget,
 * latches on the first budget stop or failure, and every later page request then answers empty.
 * Facts should be read before pages, because page() bounds its index by m_facts.pages.
 */
#include "pdfbook.h"

#include "pdfclient.h"

#include <QtDebug>

namespace {

// Any of these statuses ends the contents scan, not just a real budget overrun.
bool overBudget(DecodeService::Status status)
{
    return status == DecodeService::Status::Refused || status == DecodeService::Status::Unavailable
        || status == DecodeService::Status::Failed;
}

// The share of a book's budget its contents scan may spend: the rest is
// for its cover and its pages' sizes.
bool scanHadItsShare()
{
    // True once half the CPU limit is used: with a 1000 ms limit, 500 ms spent gives 1000 >= 1000.
    // Without a current budget it is false.
    const std::shared_ptr<DecodeService::Budget> budget = DecodeService::currentBudget();
    return budget && budget->cpuMilliseconds() * 2 >= budget->cpuLimit();
}

}

PdfBook::Status PdfBook::open()
{
    // The check first, under a budget of its own, then the facts under theirs.
    switch (PdfClient::verdict(m_path)) {
    case PdfClient::Verdict::Held:
        break;
    case PdfClient::Verdict::Refused:
        return Status::Refused;
    case PdfClient::Verdict::Unreadable:
        return Status::Unreadable;
    case PdfClient::Verdict::OverBudget:
        return Status::OverBudget;
    case PdfClient::Verdict::Failed:
        return Status::Failed;
    case PdfClient::Verdict::Unavailable:
        return Status::Unavailable;
    }
    DecodeWire::PdfPart pdf;
    // The book request names page 0.
    pdf.page = 0;
    const DecodeService::Result result = PdfClient::read(DecodeWire::Kind::PdfBook, m_path, pdf);
    // In the book request a Refused status means the budget was exceeded, unlike the verdict's
    // Refused.
    if (result.status == DecodeService::Status::Refused) {
        qWarning().noquote() << "[PdfBook] PDF 超出处理预算:" << m_path;
        return Status::OverBudget;
    }
    if (result.status == DecodeService::Status::Failed) {
        qWarning().noquote() << "[PdfBook] PDF 解码失败:" << m_path;
        return Status::Failed;
    }
    if (result.status == DecodeService::Status::Unavailable) {
        qWarning().noquote() << "[PdfBook] 没有解码进程能读取 PDF:" << m_path;
        return Status::Unavailable;
    }
    // Any status other than Done that is not handled above counts as unreadable.
    if (result.status != DecodeService::Status::Done)
        return Status::Unreadable;
    if (!PdfAnswers::read(result.payload, &m_facts)) {
        qWarning().noquote() << "[PdfBook] 解码进程的 PDF 回答不合规:" << m_path;
        // Reset so that a partly parsed answer leaves pages at 0, and a caller testing pageCount()
        // > 0 does not treat the book as read.
        m_facts = PdfAnswers::Book();
        return Status::Unreadable;
    }
    return Status::Read;
}

const PdfAnswers::PageText &PdfBook::page(QHash<int, PdfAnswers::PageText> &cache, DecodeWire::Kind kind, int index)
{
    // A function-local static, so the empty answer can be returned by reference.
    static const PdfAnswers::PageText none;
    // The latch is checked before the cache, so once the scan gives up even cached pages answer
    // empty.
    if (m_overBudget || index < 0 || index >= m_facts.pages)
        return none;
    auto it = cache.find(index);
    if (it != cache.end())
        return it.value();
    // Checked before each uncached request, never on a cache hit.
    if (scanHadItsShare()) {
        qWarning().noquote() << "[PdfBook] 目录扫描已用完它的处理预算，放弃:" << m_path << "page=" << index;
        m_overBudget = true;
        return none;
    }
    DecodeWire::PdfPart pdf;
    pdf.page = index;
    const DecodeService::Result result = PdfClient::read(kind, m_path, pdf);
    PdfAnswers::PageText text;
    // Budget stops and failures set the latch and are not cached.
    if (::overBudget(result.status)) {
        qWarning().noquote() << "[PdfBook] 页面文字超出处理预算，放弃目录扫描:" << m_path << "page=" << index;
        m_overBudget = true;
        return none;
    }
    // A malformed payload, or a status such as Unreadable, caches an empty text, so that page is
    // never asked again.
    if (result.status == DecodeService::Status::Done && !PdfAnswers::read(result.payload, &text))
        text = PdfAnswers::PageText();
    return cache.insert(index, text).value();
}

const QString &PdfBook::pageText(int index)
{
    // Texts and words use separate caches because they are separate request kinds.
    return page(m_texts, DecodeWire::Kind::PdfText, index).text;
}

const PdfAnswers::PageText &PdfBook::pageWords(int index)
{
    return page(m_words, DecodeWire::Kind::PdfWords, index);
}
