/*
 * Serves the reading side of the core: reading sessions, opening a book for paged reading through
 * layoutPool and renderPool, building the layout settings, a per-book content-statistics cache and
 * the reading statistics. Each open or close bumps generation and clears both pools with it. The
 * number returned as the session token must come back with each page turn, and pool signals
 * carrying an older generation are dropped in connectPools. contentStatsMutex guards the
 * statistics cache, its epoch and the remembered chapter-id list. Every forgetContentStats bumps
 * the epoch, which makes any list or statistics read before it stale. Session records and
 * durations go through DeferredWrites rather than straight to the database.
 */
#include "applicationcore.h"

#include "decodeservice.h"
#include "appconfig.h"
#include "bookfilecheck.h"
#include "chapterdao.h"
#include "deferredwrites.h"
#include "unifiedparagraphdao.h"
#include "fontregistry.h"
#include "novelinfo.h"
#include "novelservice.h"
#include "paths.h"
#include "readingrecorddao.h"
#include "readingrecordinfo.h"
#include "readprocessdao.h"
#include "readprocessinfo.h"

#include <QDebug>
#include <QHash>

#include <limits>

namespace {

// A single process-wide slot, empty unless a test sets it; currentDateTime falls back to the
// system clock while it is empty.
std::function<QDateTime()> &clockFunction()
{
    static std::function<QDateTime()> clock;
    return clock;
}

// Whole seconds between two times, never negative: a clock set back must
// not store a negative reading time.
int elapsedSeconds(const QDateTime &from, const QDateTime &to)
{
    // Example: from 10:00:00 to 09:59:50 gives -10, stored as 0; the upper clamp keeps a huge span
    // from wrapping when narrowed to int.
    const qint64 seconds = from.secsTo(to);
    if (seconds <= 0)
        return 0;
    return static_cast<int>(qMin<qint64>(seconds, std::numeric_limits<int>::max()));
}

}

// Replaces the clock for every later currentDateTime call; passing an empty function restores the
// system clock.
void ApplicationCore::setClockForTesting(std::function<QDateTime()> clock)
{
    clockFunction() = std::move(clock);
}

QDateTime ApplicationCore::currentDateTime()
{
    const auto &clock = clockFunction();
    return clock ? clock() : QDateTime::currentDateTime();
}

// Returns null rather than reading from a library another copy of the program has reset.
QObject *ApplicationCore::getReadProcessByNovelId(const QString &novelId)
{
    qInfo() << "[ApplicationCore::getReadProcessByNovelId] 查询小说阅读进度,小说id:" << novelId;
    if (libraryGone())
        return nullptr;
    return novelService->getReadProcess(novelId);
}

// Forwards the position unchanged; the clamping and storage rules are NovelService's.
void ApplicationCore::doReading(const QString &novelId, const QString &chapterId,
                                int chapterIndex, int position, qlonglong progressIndex,
                                float blockOffset)
{
    qInfo() << "[ApplicationCore::doReading] 阅读小说,小说id:" << novelId << "章节id:"
            << chapterId << "章节索引：" << chapterIndex << "字形：" << position << "进度："
            << progressIndex << "块内偏移：" << blockOffset;
    novelService->doReading(novelId, chapterId, chapterIndex, position, progressIndex,
                            blockOffset);
}

void ApplicationCore::startReadingSession(const QString &novelId)
{
    const QDateTime now = currentDateTime().toLocalTime();
    // The record id is the book id, an underscore and the start time in milliseconds since the
    // epoch, e.g. a book "b7" started at 1234 ms gives "b7_1234".
    const QString id = novelId + QLatin1Char('_') + QString::number(now.toMSecsSinceEpoch());

    // Kept rather than lost while an import holds the write lock; the
    // session's heartbeats are then kept behind it.
    const bool started = DeferredWrites::instance().submit(QString(), [id, novelId, now] {
        ReadingRecordInfo record;
        record.setId(id);
        record.setNovelId(novelId);
        record.setStartYear(now.date().year());
        record.setStartMonth(now.date().month());
        record.setStartDay(now.date().day());
        record.setStartHour(now.time().hour());
        record.setStartMinute(now.time().minute());
        record.setStartSecond(now.time().second());
        return ReadingRecordDao().insert(&record);
    });
    // When the insert could be neither run nor kept, no session begins: sessionRecordId stays
    // empty, so later heartbeats and the end do nothing.
    if (!started)
        return;

    sessionRecordId = id;
    sessionNovelId = novelId;
    sessionStart = now;
    // No heartbeat yet: ending the session now skips the final duration write.
    lastHeartbeat = QDateTime();
    qInfo() << "[ApplicationCore] 阅读会话开始:" << id;
}

void ApplicationCore::heartbeatReadingSession()
{
    if (sessionRecordId.isEmpty())
        return;
    const QString id = sessionRecordId;
    // The duration is the total since the session began, not an increment, so each later write
    // supersedes the one before.
    const int seconds = elapsedSeconds(sessionStart, currentDateTime());
    DeferredWrites::instance().submit(QStringLiteral("reading_records.duration:") + id,
                                      [id, seconds] {
                                          return ReadingRecordDao().updateDuration(id, seconds);
                                      });
    // This time is what endReadingSession measures its 70 s silence against.
    lastHeartbeat = currentDateTime();
}

void ApplicationCore::endReadingSession()
{
    if (sessionRecordId.isEmpty())
        return;
    // Past 70 s of silence the reader was away (paused, phone suspended):
    // that time is not counted.
    if (lastHeartbeat.isValid() && lastHeartbeat.secsTo(currentDateTime()) <= 70) {
        heartbeatReadingSession();
    } else {
        qDebug() << "[ApplicationCore] 距上次心跳过久或无心跳，跳过最终提交:" << sessionRecordId;
    }
    // sessionStart is left as it is; with the id empty, no method reads it until the next start.
    sessionRecordId.clear();
    sessionNovelId.clear();
    lastHeartbeat = QDateTime();
}

// Runs only for signals of the current generation; helperMissingSaid is reset by each
// openBookForReading, so the message comes at most once per opening.
void ApplicationCore::picturesUnavailable()
{
    // Pages of empty frames would say nothing of the cause, nor of the cure.
    if (helperMissingSaid || !BookFileCheck::helperGone())
        return;
    helperMissingSaid = true;
    emit readingHelperMissing(BookFileCheck::helperMissing());
}

void ApplicationCore::closeBook()
{
    endReadingSession();
    // Bumping first makes late layout and render signals of the closed book carry an old
    // generation, so connectPools ignores them.
    ++generation;
    bookShowsPictures = false;
    bookOpenedAhead = false;
    layoutPool.clear(generation);
    renderPool.clear(generation);
    // Cleared before the delayed warmHelpers(bookAtHand) runs, so both launchers end then unless a
    // book has been opened in the meantime.
    bookAtHand.clear();
    coolHelpersSoon();
}

namespace {

const QString ReadSetting = QStringLiteral("READ_SETTING");

// View sizes outside these bounds are refused: a smaller page has no room
// for a line, a larger one would make every page image enormous.
constexpr int MinViewSide = 50;
constexpr int MaxViewSide = 8192;

// Rejects any id with a slash or "..", since the id becomes a folder name under the data location.
bool isSafeBookId(const QString &novelId)
{
    return !novelId.contains(QLatin1Char('/')) && !novelId.contains(QLatin1String(".."));
}

}

LayoutConfig ApplicationCore::readingConfig(const QString &novelId, int fontSize,
                                            int letterSpacing, int viewWidth, int viewHeight,
                                            const QString &textColor, const QString &bgColor,
                                            const QString &readerBgColor, bool isDarkTheme)
{
    // Per-book settings live in the group READ_SETTING_<id>; bookSetting falls back to the global
    // READ_SETTING value and then to the given default.
    const QString bookGroup = QStringLiteral("READ_SETTING_") + novelId;
    const auto setting = [this](const char *key, const QVariant &fallback) {
        return appConfig->getValue(ReadSetting, QLatin1String(key), fallback);
    };
    const auto bookSetting = [&](const char *key, const QVariant &fallback) {
        return appConfig->getValue(bookGroup, QLatin1String(key), setting(key, fallback));
    };

    LayoutConfig config;
    config.fontFamily = bookSetting("FONT_FAMILY", QString()).toString();
    config.pageWidth = float(viewWidth);
    config.pageHeight = float(viewHeight);
    config.marginTop = config.marginBottom = 10.0f;
    config.marginLeft = config.marginRight = 20.0f;
    // Font size is held to 4..200 px whatever the view asks for.
    config.fontPixelSize = qBound(4, fontSize, 200);
    config.letterSpacing = float(letterSpacing);
    config.textColor = QColor(textColor);
    const bool transparent = bgColor == QLatin1String("transparent");
    config.backgroundColor = transparent ? QColor(Qt::transparent) : QColor(bgColor);
    // Line spacing below 0.5 is raised to 0.5; the default is 1.5.
    config.lineHeightFactor = float(qMax(0.5, setting("LINE_SPACING", 1.5).toDouble()));
    config.orphanControl = setting("ORPHAN_CONTROL", false).toBool();
    config.continuousMode = bookSetting("READ_MODE", 0).toInt() == 1;
    static const float scales[] = {0.6666667f, 1.0f, 1.3333334f, 2.0f};
    // The stored PDF_DPI is clamped to an index: 7 picks 2.0, and -3 picks the first scale.
    config.scale = scales[qBound(0, setting("PDF_DPI", 1).toInt(), 3)];
    // Continuous (scrolling) mode runs pages together, so it drops the top and bottom margins and
    // orphan control.
    if (config.continuousMode) {
        config.marginTop = config.marginBottom = 0.0f;
        config.orphanControl = false;
    }
    config.darkTheme = isDarkTheme;
    const QColor reader(readerBgColor);
    // An invalid reader colour falls back to white when the page background is transparent, else
    // to the page background.
    config.readerBgColor = reader.isValid() ? reader
                                            : (transparent ? QColor(Qt::white) : config.backgroundColor);
    setImageMode(novelId, config);
    return config;
}

// IMAGE_SCALE_MODE 1 forces images on and enlarged, 2 or more forces both off, and anything else
// (0 or negative) decides from the book's statistics.
void ApplicationCore::setImageMode(const QString &novelId, LayoutConfig &config)
{
    const int mode = appConfig->getValue(ReadSetting, QStringLiteral("IMAGE_SCALE_MODE"), 0).toInt();
    if (mode == 1) {
        config.imageMode = config.enlargeImages = true;
        return;
    }
    if (mode >= 2) {
        config.imageMode = config.enlargeImages = false;
        return;
    }
    // Automatic: images on, and enlarged when they make up most of the book.
    const UnifiedContentStats stats = contentStats(novelId);
    const float textWidth = qMax(config.pageWidth - config.marginLeft - config.marginRight, 1.0f);
    const float textHeight = config.pageHeight - config.marginTop - config.marginBottom;
    // Each unsized image counts as a full text-area height and each sized one as its height scaled
    // to the text width. Example: a 400x600 view gives a text area of 360x580; two unsized images
    // give 1160, and one 720x360 image adds 180, for 1340.
    float imageHeight = textHeight > 1.0f ? stats.unsizedImageCount * textHeight
                                          : float(stats.unsizedImageCount);
    for (const QSize &size : stats.imageSizes)
        imageHeight += size.height() * textWidth / size.width();
    const int images = stats.unsizedImageCount + stats.imageSizes.size();
    config.imageMode = images > 0;
    const double glyphWidth = config.fontPixelSize * 0.9;
    const float charsPerLine = qMax(glyphWidth > 1.0 ? float(textWidth / glyphWidth) : textWidth, 1.0f);
    // Continuing the example: at 20 px the glyph is 18 px wide, giving 20 chars per line; 1000
    // chars make 50 lines x 20 x 1.5 = 1500. The total is 2840, the ratio is about 0.47 and
    // nothing is enlarged, since that needs 0.7.
    const float totalHeight = (stats.textLength / charsPerLine) * config.fontPixelSize
                                  * config.lineHeightFactor + imageHeight;
    float ratio = 0.0f;
    config.enlargeImages = false;
    if (totalHeight > 0) {
        ratio = imageHeight / totalHeight;
        config.enlargeImages = images > 0 && double(ratio) >= 0.7;
    }
    qDebug() << "[ApplicationCore] 图片缩放自动识别:" << "images=" << images
             << "textChars=" << stats.textLength << "imageRatio=" << ratio
             << "enlarge=" << (config.enlargeImages ? "true" : "false");
}

// A cache hit returns under the lock; a miss queries outside the lock, so a slow query never
// blocks other users of the mutex.
UnifiedContentStats ApplicationCore::contentStats(const QString &novelId)
{
    quint64 epoch = 0;
    {
        QMutexLocker lock(&contentStatsMutex);
        const auto found = contentStatsCache.constFind(novelId);
        if (found != contentStatsCache.cend())
            return *found;
        epoch = contentStatsEpoch;
    }
    const UnifiedContentStats stats = paragraphDao->queryContentStatsFromTotals(novelId);
    QMutexLocker lock(&contentStatsMutex);
    // Not kept when a book was imported or removed meanwhile: it may be the old content's.
    if (epoch == contentStatsEpoch)
        contentStatsCache.insert(novelId, stats);
    return stats;
}

// Bumping the epoch also invalidates the remembered chapter-id list and any statistics query
// already under way.
void ApplicationCore::forgetContentStats(const QString &novelId)
{
    QMutexLocker lock(&contentStatsMutex);
    ++contentStatsEpoch;
    if (novelId.isEmpty())
        contentStatsCache.clear();
    else
        contentStatsCache.remove(novelId);
}

QString ApplicationCore::openBookForReading(const QString &novelId, const QString &chapterId,
                                            int glyphIndex, float blockOffset, int fontSize,
                                            int letterSpacing, int viewWidth, int viewHeight,
                                            const QString &textColor, const QString &bgColor,
                                            const QString &readerBgColor, bool isDarkTheme)
{
    qInfo() << "[ApplicationCore] openBookForReading:" << chapterId << "glyphIndex:" << glyphIndex
            << "isDarkTheme:" << (isDarkTheme ? "true" : "false");
    // Refuses before touching any state, so an open refused here leaves the current session and
    // its pools as they were.
    if (viewWidth < MinViewSide || viewHeight < MinViewSide || viewWidth > MaxViewSide
        || viewHeight > MaxViewSide) {
        qWarning() << "[ApplicationCore] openBookForReading: view size refused:" << viewWidth
                   << "x" << viewHeight;
        return QString();
    }
    // The id names the book's data folder: nothing may lead out of it.
    if (novelId.isEmpty() || !isSafeBookId(novelId)) {
        qWarning() << "[ApplicationCore] openBookForReading: book id refused:" << novelId;
        return QString();
    }
    if (libraryGone())
        return QString();

    // From here the previous session is ended for the pools, even if the chapter check below
    // fails.
    ++generation;
    bookShowsPictures = false;
    helperMissingSaid = false;
    layoutPool.clear(generation);
    renderPool.clear(generation);
    bookAtHand = novelId;
    warmHelpers(bookAtHand);
    // Makes this book the registry's active one (another book's fonts are
    // dropped) and registers its own fonts again; a book without any is fine.
    // Imports return the registry to it when they end.
    FontRegistry::instance().openBook(novelId, Paths::bookDataDir(novelId));
    const LayoutConfig config = readingConfig(novelId, fontSize, letterSpacing, viewWidth,
                                              viewHeight, textColor, bgColor, readerBgColor,
                                              isDarkTheme);

    // Ids alone: a chapter object per chapter costs a large book milliseconds.
    // Those of the list QML has just been handed serve when nothing was
    // imported or removed since.
    QStringList chapters;
    {
        QMutexLocker lock(&contentStatsMutex);
        // The remembered ids are taken only for the same book and an unchanged epoch; either way
        // both are cleared, so one listing serves at most one open.
        if (listedChaptersBook == novelId && listedChaptersEpoch == contentStatsEpoch)
            chapters = std::move(listedChapterIds);
        listedChaptersBook.clear();
        listedChapterIds = QStringList();
    }
    if (chapters.isEmpty())
        chapters = chapterDao->queryIdsByNovelId(novelId);
    QMap<QString, int> chapterMap;
    // Empty ids, standing for null chapter objects in the listing, are skipped but still take up
    // their position, so each index stays the chapter's place in the list.
    for (int i = 0; i < chapters.size(); ++i) {
        if (!chapters[i].isEmpty())
            chapterMap.insert(chapters[i], i);
    }
    // A missing chapter returns an empty token; the pools stay cleared under the new generation.
    if (!chapterMap.contains(chapterId)) {
        qWarning() << "[ApplicationCore] chapter not found:" << chapterId;
        currentChapterId.clear();
        return QString();
    }

    // Rebinds the provider to this book's id, replacing the constructor's binding to
    // sessionNovelId.
    layoutPool.chapterProvider = [this, novelId](const QString &id) {
        return loadChapterContent(novelId, id);
    };
    layoutPool.setLayoutSettings(config);
    renderPool.setRenderSettings(config);
    layoutPool.setBookContext(chapterMap);
    renderPool.setBookContext(chapterMap);
    startPageIndex = 0;
    currentChapterId = chapterId;
    renderPool.resetForSession(novelId, chapterId, 0, generation);
    // Offset clamped to [-1, 1]; a NaN fails both comparisons and becomes -1.
    const float offset = blockOffset > 1.0f ? 1.0f : (blockOffset >= -1.0f ? blockOffset : -1.0f);
    layoutPool.openForReading(novelId, chapterId, 0, qMax(glyphIndex, 0), offset, generation);
    // The token is the generation in decimal; poolReportPageTurn parses it back and compares it
    // with the current one.
    return QString::number(generation);
}

QString ApplicationCore::poolJumpToChapter(const QString &novelId, const QString &chapterId,
                                           int glyphIndex, int fontSize, int letterSpacing,
                                           int viewWidth, int viewHeight,
                                           const QString &textColor, const QString &bgColor,
                                           const QString &readerBgColor, bool isDarkTheme)
{
    // Opens with offset -1, the lowest value the open accepts.
    return openBookForReading(novelId, chapterId, glyphIndex, -1.0f, fontSize, letterSpacing,
                              viewWidth, viewHeight, textColor, bgColor, readerBgColor,
                              isDarkTheme);
}

void ApplicationCore::poolReportPageTurn(const QString &chapterId, int pageIndex,
                                         const QString &sessionToken)
{
    bool ok = false;
    const quint64 token = sessionToken.toULongLong(&ok, 10);
    // A turn from an earlier session (old token), an unparsable token or a chapter the layout does
    // not hold is ignored.
    if (!ok || token != generation || !layoutPool.hasChapter(chapterId))
        return;
    layoutPool.reportPageTurn(chapterId, pageIndex);
    renderPool.setCurrentPage(chapterId, pageIndex);
    layoutPool.pump();
    // The pages ahead will want a helper: one that left while the reader
    // read is started again before they are drawn.
    if (bookShowsPictures)
        DecodeService::prepare(bookShowsPdfPages ? DecodeWire::Kind::PdfPage : DecodeWire::Kind::Picture,
                               helpersBook);
}

int ApplicationCore::poolForwardPageCount()
{
    return renderPool.forwardReadyCount();
}

int ApplicationCore::poolBackwardPageCount()
{
    return renderPool.backwardReadyCount();
}

int ApplicationCore::poolStartPageIndex()
{
    return startPageIndex;
}

int ApplicationCore::getChapterPageCount(const QString &chapterId)
{
    return layoutPool.chapterPageCount(chapterId);
}

int ApplicationCore::getChapterGlyphCount(const QString &chapterId)
{
    return layoutPool.chapterGlyphCount(chapterId);
}

int ApplicationCore::getChapterPageForAddress(const QString &chapterId,
                                              const QString &addressChapterId,
                                              int addressPageIndex)
{
    return layoutPool.chapterPageForAddress(chapterId, addressChapterId, addressPageIndex);
}

QString ApplicationCore::getScrollPageKey(int relativePageIndex)
{
    return layoutPool.scrollPageKey(relativePageIndex);
}

bool ApplicationCore::isScrollFirstPage(const QString &chapterId, int pageIndex)
{
    return layoutPool.isFirstPage(chapterId, pageIndex);
}

bool ApplicationCore::isScrollLastPage(const QString &chapterId, int pageIndex)
{
    return layoutPool.isLastPage(chapterId, pageIndex);
}

bool ApplicationCore::isPageReady(const QString &chapterId, int pageIndex)
{
    return renderPool.isPageReady(chapterId, pageIndex);
}

bool ApplicationCore::isRenderWindowReady(int backwardPages, int forwardPages)
{
    QStringList keys;
    // False when the layout cannot yet name every page key of the window; only then is the render
    // pool asked.
    return layoutPool.renderWindowKeys(backwardPages, forwardPages, keys)
        && renderPool.isWindowReady(keys);
}

int ApplicationCore::getPageFirstParaIndex(int pageIndex)
{
    // Uses currentChapterId, which is set by an open, by startPageLocated or by
    // setCurrentChapterContext.
    return layoutPool.pageFirstParaIndex(currentChapterId, pageIndex);
}

QVariantMap ApplicationCore::getPageStartSource(const QString &chapterId, int pageIndex)
{
    const PageLayout page = layoutPool.pageEntry(chapterId, pageIndex);
    QVariantMap source;
    // Falls back to the asked chapter when the layout has no entry for that page.
    source.insert(QStringLiteral("chapterId"), page.chapterId.isEmpty() ? chapterId : page.chapterId);
    source.insert(QStringLiteral("glyphIndex"), page.startGlyph);
    source.insert(QStringLiteral("progressIndex"), qlonglong(page.startProgress));
    source.insert(QStringLiteral("blockOffset"), layoutPool.pageStartOffset(chapterId, pageIndex));
    return source;
}

void ApplicationCore::setCurrentChapterContext(const QString &chapterId, int chapterIndex)
{
    qDebug() << "[ApplicationCore] setCurrentChapterContext:" << chapterId << "index:"
             << chapterIndex;
    currentChapterId = chapterId;
}

int ApplicationCore::pageFromParaIndexForChapter(const QString &chapterId, int paraIndex)
{
    return layoutPool.pageFromParaIndex(chapterId, paraIndex);
}

QVariantList ApplicationCore::getPageLineSources(const QString &chapterId, int pageIndex)
{
    const PageLayout page = layoutPool.pageEntry(chapterId, pageIndex);
    const LayoutConfig config = layoutPool.layoutSettings();
    const bool isFirst = layoutPool.isFirstPage(chapterId, pageIndex);
    const bool isLast = layoutPool.isLastPage(chapterId, pageIndex);
    QVariantList lines;
    for (const LayoutLine &line : page.lines) {
        // Line positions are in page coordinates, top margin included; y and bottom are clamped to
        // the page, and rawY keeps the unclamped top for lines reaching above it.
        const float top = config.marginTop + line.y;
        QVariantMap entry;
        entry.insert(QStringLiteral("chapterId"), line.chapterId);
        entry.insert(QStringLiteral("isFirstPage"), isFirst);
        entry.insert(QStringLiteral("isLastPage"), isLast);
        entry.insert(QStringLiteral("y"), qMax(0.0f, top));
        entry.insert(QStringLiteral("bottom"), qMin(config.pageHeight, top + line.height));
        entry.insert(QStringLiteral("rawY"), top);
        entry.insert(QStringLiteral("lineHeight"), line.height);
        entry.insert(QStringLiteral("isImage"), line.isImage);
        entry.insert(QStringLiteral("glyphIndex"), line.startGlyph);
        entry.insert(QStringLiteral("progressIndex"), qlonglong(line.startProgress));
        entry.insert(QStringLiteral("progressWeight"), qlonglong(line.progressWeight));
        lines.append(entry);
    }
    return lines;
}

QImage ApplicationCore::imageForId(const QString &id) const
{
    return renderPool.imageForKey(id);
}

int ApplicationCore::getTodayReadingSeconds()
{
    return readingRecordDao->getTodaySeconds();
}

int ApplicationCore::getTotalReadingHours()
{
    // Integer division truncates: 7199 seconds report as 1 hour.
    return readingRecordDao->getTotalSeconds() / 3600;
}

int ApplicationCore::getReadingDays()
{
    return readingRecordDao->getDistinctDays();
}

int ApplicationCore::getReadingStreak()
{
    const QList<QDate> dates = readingRecordDao->getDistinctDatesDesc();
    if (dates.isEmpty())
        return 0;
    const QDate newest = dates.first();
    // A streak survives a day not read yet as long as yesterday was read.
    if (newest < currentDateTime().toLocalTime().date().addDays(-1))
        return 0;
    int streak = 0;
    for (const QDate &date : dates) {
        if (date != newest.addDays(-streak))
            break;
        ++streak;
    }
    return streak;
}

int ApplicationCore::getFinishedBookCount()
{
    // Goes through getNovelList, so a library reset elsewhere yields 0; both lists are deleted
    // here after counting.
    const QList<QObject *> novels = getNovelList();
    if (novels.isEmpty())
        return 0;

    const QList<QObject *> processes = readProcessDao->queryList();
    QHash<QString, qint64> progressByNovel;
    for (QObject *object : processes) {
        if (auto *process = qobject_cast<ReadProcessInfo *>(object))
            progressByNovel.insert(process->novelId(), process->lastProgressIndex());
    }

    int finished = 0;
    for (QObject *object : novels) {
        auto *novel = qobject_cast<NovelInfo *>(object);
        // A book with no total progress can never count as finished.
        if (!novel || novel->totalProgress() <= 0)
            continue;
        const auto found = progressByNovel.constFind(novel->id());
        if (found != progressByNovel.cend() && found.value() >= novel->totalProgress())
            ++finished;
    }
    qDeleteAll(processes);
    qDeleteAll(novels);
    return finished;
}

QVariantList ApplicationCore::getDailyReadingStats(int year, int month)
{
    // Forwarded unchanged; how the month's days are grouped is up to ReadingRecordDao.
    return readingRecordDao->getDailyStats(year, month);
}

QVariantList ApplicationCore::getMonthlyPerBookStats(int year, int month)
{
    return readingRecordDao->getMonthlyPerBookStats(year, month);
}
