#include "applicationcore.h"
#include "appconfig.h"
#include "bookfolder.h"
#include "bookfolderstage.h"
#include "chapterservice.h"
#include "databaseconnection.h"
#include "keys.h"
#include "novelservice.h"
#include "paths.h"
#include "transaction.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSqlQuery>
#include <QVector>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct BookToRemove {
    QString id;
    QString dataDir;
};

// Beside the configuration location rather than in it: deleting either
// location leaves it, and the next start finds it before reading anything.
QString resetMarkPath(const QString &configLocation)
{
    return QDir::cleanPath(configLocation) + QStringLiteral(".reset");
}

// Earlier versions' mark: both locations whole.
const QByteArray LegacyMarkText = QByteArrayLiteral("reset\n");
const QByteArray MarkHeader = QByteArrayLiteral("reset 2");
const QByteArray MarkEnd = QByteArrayLiteral("end");
const QString DatabaseFolder = QStringLiteral("db");

// The library a reset was armed for, by the id its file got when first
// opened, and the entries of both locations then. A second program's library
// or books made after the arming are none of these.
struct ResetMark
{
    QByteArray library;   // empty: the library had no id
    QStringList config;
    QStringList data;
    QStringList books;    // the ids stored then; "*": not known
    bool whole = false;   // an earlier version's mark: whatever is there
};

// Every book id the library file names, read without opening it for the
// session; "*" alone when it cannot be read.
QStringList storedBookIds(const QString &databaseFile)
{
    sqlite3 *handle = nullptr;
    sqlite3_stmt *statement = nullptr;
    QStringList ids;
    bool read = sqlite3_open_v2(QFile::encodeName(databaseFile).constData(), &handle, SQLITE_OPEN_READONLY, nullptr)
                    == SQLITE_OK
                && sqlite3_prepare_v2(handle, "SELECT id FROM novel_info", -1, &statement, nullptr) == SQLITE_OK;
    int step = SQLITE_ROW;
    while (read && (step = sqlite3_step(statement)) == SQLITE_ROW)
        ids << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    read = read && step == SQLITE_DONE;
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return read ? ids : QStringList{QStringLiteral("*")};
}

QStringList entriesOf(const QString &location)
{
    return BookFolder::kindOf(location) == BookFolder::Kind::Dir ? BookFolder::entryNames(location) : QStringList();
}

QByteArray markText(const ResetMark &mark)
{
    QByteArray text = MarkHeader + "\nlibrary " + mark.library.toPercentEncoding() + '\n';
    for (const QString &name : mark.config)
        text += "config " + name.toUtf8().toPercentEncoding() + '\n';
    for (const QString &name : mark.data)
        text += "data " + name.toUtf8().toPercentEncoding() + '\n';
    for (const QString &id : mark.books)
        text += "book " + id.toUtf8().toPercentEncoding() + '\n';
    return text + MarkEnd + '\n';
}

// Only a whole mark counts: one cut short was written before anything went.
bool parseMark(const QByteArray &text, ResetMark *mark)
{
    if (text == LegacyMarkText) {
        mark->whole = true;
        return true;
    }
    const QList<QByteArray> lines = text.split('\n');
    if (lines.size() < 4 || lines.first() != MarkHeader || !lines.at(1).startsWith("library ")
        || lines.at(lines.size() - 2) != MarkEnd || !lines.last().isEmpty())
        return false;
    mark->library = QByteArray::fromPercentEncoding(lines.at(1).mid(8));
    for (int i = 2; i + 2 < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(line.indexOf(' ') + 1)));
        if (line.startsWith("book ")) {
            mark->books << name;
            continue;
        }
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains('/'))
            return false;
        if (line.startsWith("config "))
            mark->config << name;
        else if (line.startsWith("data "))
            mark->data << name;
        else
            return false;
    }
    return true;
}

// Written and synced, with the folders that hold it, before anything goes.
// Opened without following a link or waiting on a FIFO, and kept only when
// what was written to is a regular file; anything else at the path is left
// as it is.
bool writeResetMark(const QString &path, const QByteArray &text)
{
    const QString folder = QFileInfo(path).path();
    if (!QDir().mkpath(folder))
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat status;
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1;
    const bool written = regular && ::ftruncate(fd, 0) == 0
                         && ::write(fd, text.constData(), size_t(text.size())) == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (regular && !written)
        BookFolder::removeEntry(path);   // ours, and cut short
    return written && BookFolder::syncFolder(folder) && BookFolder::syncFolder(QFileInfo(folder).path());
}

// The library file goes first, its log before it (a log left beside a new
// file would be read into it), its id last. False when it stays: then
// nothing else goes. A library made after the arming is kept.
bool removeDatabase(const QString &databaseFile, const ResetMark &mark)
{
    const QByteArray found = DatabaseConnection::libraryId();
    if (!mark.whole && found != mark.library)
        return found.isEmpty() ? BookFolder::kindOf(databaseFile) == BookFolder::Kind::Missing : true;
    for (const char *suffix : {"-wal", "-shm", "-journal", ""}) {
        if (!BookFolder::removeEntry(databaseFile + QLatin1String(suffix)))
            return false;
    }
    BookFolder::syncFolder(QFileInfo(databaseFile).path());
    return BookFolder::removeEntry(DatabaseConnection::libraryIdPath());
}

// What a reset under a mark came to.
struct Deletion
{
    enum Kind {
        Finished,   // the library went; left names what stayed of the rest
        Kept,       // the library file stayed, and so did everything else
        Stopped,    // the core is going: the next start finishes it
    };
    Kind kind = Finished;
    // The first path that could not be deleted; empty when none.
    QString left;
    // Kept only: the mark stayed too, so the next start tries again.
    bool markStayed = false;
};

// Deletes what the mark names, the library file first. The mark goes last,
// once the rest is on the disk; when stop() answers true on the way it stays
// for the next start. When the library file cannot be deleted nothing has
// gone, and the mark goes at once: the library stays as it was.
Deletion deleteUnderMark(const QString &configLocation, const QString &dataLocation, const QString &markPath,
                         ResetMark mark, const std::function<bool()> &stop)
{
    Deletion deletion;
    const QString databaseFile = DatabaseConnection::databaseFilePath();
    if (mark.whole) {
        mark.config = entriesOf(configLocation);
        mark.data = entriesOf(dataLocation);
    }
    if (!removeDatabase(databaseFile, mark)) {
        deletion.kind = Deletion::Kept;
        deletion.left = databaseFile;
        deletion.markStayed = !BookFolder::removeEntry(markPath);
        BookFolder::syncFolder(QFileInfo(markPath).path());
        qWarning() << "[ApplicationCore::resetApplication] 无法删除数据库，未删除任何文件，书库保持原样:"
                   << databaseFile;
        if (deletion.markStayed)
            qWarning() << "[ApplicationCore::resetApplication] 无法删除重置标记，下次启动时再试:" << markPath;
        return deletion;
    }
    BookFolder::step("database");
    const auto removeNamed = [&](const QString &location, const QStringList &names) {
        for (const QString &name : names) {
            if (stop())
                return false;
            // The library folder itself goes only emptied: a newer library stays.
            const QString path = BookFolder::join(location, name);
            if (location == configLocation && name == DatabaseFolder) {
                QDir().rmdir(path);
            } else if (!ApplicationCore::removeLocation(path) && deletion.left.isEmpty()) {
                deletion.left = path;
                qWarning() << "[ApplicationCore::resetApplication] 无法删除:" << path;
            }
        }
        return true;
    };
    if (!removeNamed(configLocation, mark.config) || !removeNamed(dataLocation, mark.data)) {
        deletion.kind = Deletion::Stopped;
        return deletion;
    }
    QDir().rmdir(configLocation);
    QDir().rmdir(dataLocation);
    BookFolder::syncFolder(configLocation);
    BookFolder::syncFolder(dataLocation);
    BookFolder::syncFolder(QFileInfo(QDir::cleanPath(configLocation)).path());
    BookFolder::syncFolder(QFileInfo(QDir::cleanPath(dataLocation)).path());
    BookFolder::removeEntry(markPath);
    BookFolder::syncFolder(QFileInfo(markPath).path());
    BookFolder::step("unmarked");
    return deletion;
}

}

bool ApplicationCore::removeLocation(const QString &path)
{
    // An empty QDir is the current directory.
    if (path.isEmpty()) {
        qWarning() << "[ApplicationCore::resetApplication] 路径为空，拒绝删除";
        return false;
    }
    if (BookFolder::kindOf(path) != BookFolder::Kind::Dir)
        return BookFolder::removeEntry(path);
    bool ok = true;
    for (const QString &name : BookFolder::entryNames(path)) {
        BookFolder::step("entry");
        ok = BookFolder::removeEntry(BookFolder::join(path, name)) && ok;
    }
    return BookFolder::removeEntry(path) && ok;
}

void ApplicationCore::finishInterruptedReset()
{
    const QString configLocation = Paths::configLocation();
    const QString markPath = resetMarkPath(configLocation);
    const BookFolder::Kind kind = BookFolder::kindOf(markPath);
    if (kind == BookFolder::Kind::Missing)
        return;
    if (kind != BookFolder::Kind::File) {
        qWarning() << "[ApplicationCore::resetApplication] 重置标记不是普通文件，保留原样:" << markPath;
        return;
    }
    QByteArray text;
    ResetMark mark;
    if (!BookFolder::readSmallFile(markPath, 64 * 1024 * 1024, &text) || !parseMark(text, &mark)) {
        // Cut short while it was written: nothing went under it.
        BookFolder::removeEntry(markPath);
        return;
    }
    // Nothing went yet, and a book came since the arming (a second program's
    // import): the library is in use again and stays whole.
    const QString databaseFile = DatabaseConnection::databaseFilePath();
    const QByteArray library = DatabaseConnection::libraryId();
    if (!mark.whole && !library.isEmpty() && library == mark.library && QFileInfo::exists(databaseFile)
        && !mark.books.contains(QStringLiteral("*"))) {
        QStringList found = storedBookIds(databaseFile);
        for (const QString &name : entriesOf(Paths::dataLocation())) {
            if (isBookId(name) && !mark.data.contains(name))
                found << name;
        }
        for (const QString &id : qAsConst(found)) {
            if (id != QLatin1String("*") && !mark.books.contains(id) && !mark.data.contains(id)) {
                qWarning() << "[ApplicationCore::resetApplication] 重置标记之后书库又有新书，放弃中断的重置:" << id;
                BookFolder::removeEntry(markPath);
                return;
            }
        }
    }
    qInfo() << "[ApplicationCore::resetApplication] 完成上次中断的重置";
    const Deletion deletion =
        deleteUnderMark(configLocation, Paths::dataLocation(), markPath, mark, [] { return false; });
    qInfo() << "[ApplicationCore::resetApplication] 重置应用结果:"
            << (deletion.kind == Deletion::Finished && deletion.left.isEmpty());
}

void ApplicationCore::removeNovel(const QList<QObject *> &bookList)
{
    // The QML objects are read here, on the main thread; the task only gets strings.
    QVector<BookToRemove> books;
    books.reserve(bookList.size());
    for (QObject *object : bookList) {
        BookToRemove book;
        if (object) {
            book.id = object->property("id").toString();
            book.dataDir = object->property("dataDir").toString();
        }
        books.append(book);
    }
    if (books.isEmpty())
        return;
    backgroundTasks.post([this, books] {
        for (const BookToRemove &book : books) {
            if (backgroundTasks.stopping())
                return;
            qInfo() << "[ApplicationCore::removeNovel] 移除小说：" << book.id << "小说路径："
                    << book.dataDir;
            if (book.id.isEmpty())
                continue;   // no row has an empty id
            const QString dir = NovelService::ownDataDir(book.dataDir, book.id);
            const auto rows = [this, &book] { return removeBookRows(book.id); };
            // The folder goes only with the rows: a book whose rows stay keeps
            // it. Each step logs its own failure.
            if (dir.isEmpty())
                rows();
            else
                BookFolderStage::removeBook(dir, book.id, rows);
            forgetContentStats(book.id);
        }
    });
}

bool ApplicationCore::removeBookRows(const QString &novelId)
{
    QSqlDatabase db = DatabaseConnection::database();
    // The folder is deleted right after this commit: it must outlast a power
    // loss, which the connection's usual syncing does not promise.
    QSqlQuery(db).exec(QStringLiteral("PRAGMA synchronous=FULL"));
    bool removed = false;
    {
        Transaction transaction(db);
        removed = transaction.isActive() && novelService->removeReadProcess(novelId)
                  && novelService->removeNovel(novelId);
        if (removed && BookFolderStage::removalStep)
            BookFolderStage::removalStep("rows");
        removed = removed && chapterService->removeByNovelId(novelId) && transaction.commit();
        if (!removed && transaction.isActive())
            transaction.rollback();
    }
    QSqlQuery(db).exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    if (!removed)
        qWarning() << "[ApplicationCore::removeNovel] 删除书籍记录失败，已回滚：" << novelId;
    return removed;
}

void ApplicationCore::resetApplication()
{
    qInfo() << "[ApplicationCore::resetApplication] 开始重置应用";
    const QString configLocation = Paths::configLocation();
    const QString dataLocation = Paths::dataLocation();
    // The library this session opened goes away under it: that is no other
    // copy's reset to follow.
    ++ownResets;

    backgroundTasks.post([this, configLocation, dataLocation] {
        if (backgroundTasks.stopping())
            return;
        const QString markPath = resetMarkPath(configLocation);
        ResetMark mark;
        mark.library = DatabaseConnection::libraryId();
        mark.config = entriesOf(configLocation);
        mark.data = entriesOf(dataLocation);
        mark.books = storedBookIds(DatabaseConnection::databaseFilePath());
        BookFolder::step("marking");
        Deletion deletion;
        QString message;
        if (writeResetMark(markPath, markText(mark))) {
            BookFolder::step("marked");
            deletion = deleteUnderMark(configLocation, dataLocation, markPath, mark,
                                       [this] { return backgroundTasks.stopping(); });
            if (deletion.kind == Deletion::Stopped)
                return;   // the next start finishes it
            if (deletion.kind == Deletion::Kept && deletion.markStayed)
                message = tr("重置未完成：无法删除书库文件 %1，下次启动时会再试").arg(deletion.left);
            else if (deletion.kind == Deletion::Kept)
                message = tr("重置失败，书库保持原样：无法删除书库文件 %1").arg(deletion.left);
            else if (!deletion.left.isEmpty())
                message = tr("应用已重置，书库已清空，但有些文件无法删除：%1").arg(deletion.left);
            else
                message = tr("应用已重置，书库已清空");
        } else {
            deletion.kind = Deletion::Kept;
            deletion.left = markPath;
            const bool plain = BookFolder::kindOf(markPath) == BookFolder::Kind::Missing
                               || BookFolder::kindOf(markPath) == BookFolder::Kind::File;
            qWarning() << "[ApplicationCore::resetApplication] 无法写入重置标记，未删除任何文件:" << markPath;
            message = plain ? tr("重置失败，书库保持原样：无法写入 %1").arg(markPath)
                            : tr("重置失败，书库保持原样：%1 不是普通文件，请删除它后再重置").arg(markPath);
        }
        // The session goes on with what the next start has: a new library
        // once the old one went, the old one when it stays. No later task
        // starts before the main thread has reopened it.
        const bool result = deletion.kind == Deletion::Finished && deletion.left.isEmpty();
        runOnMainThread([this, result, message] {
            if (!BookFolder::exists(resetMarkPath(Paths::configLocation())))
                openFreshLibrary();
            --ownResets;
            resetMessage = message;
            qInfo() << "[ApplicationCore::resetApplication] 重置应用结果:" << result;
            emit applicationResetFinished(result);
        });
    });
}

QString ApplicationCore::getResetMessage()
{
    return resetMessage;
}

// From a background task: the step runs on the main thread while the task
// waits, so no later task starts before it is done. False when the core
// went first.
bool ApplicationCore::runOnMainThread(const std::function<void()> &step)
{
    const auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    QMetaObject::invokeMethod(this, [step, ran] {
        step();
        ran->set_value();
    }, Qt::QueuedConnection);
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (backgroundTasks.stopping())
            return false;
    }
    return true;
}

// Another copy of the program reset the library this session opened: what
// the session still reads of the deleted file is no book of the library any
// more. Once that reset is over (its mark gone) the session goes on with the
// new library, as after a reset of its own.
bool ApplicationCore::libraryGone()
{
    if (DatabaseConnection::libraryIsCurrent() || !DatabaseConnection::database().isOpen())
        return false;
    if (ownResets > 0)
        return true;
    if (!goneSaid) {
        goneSaid = true;
        qWarning() << "[ApplicationCore] 书库已被另一个运行中的本程序重置:" << DatabaseConnection::databaseFilePath();
        // Queued: the window reloads the library in answer, which asks here again.
        QMetaObject::invokeMethod(this, &ApplicationCore::libraryResetElsewhere, Qt::QueuedConnection);
    }
    if (!followPosted) {
        followPosted = true;
        backgroundTasks.post([this] {
            if (backgroundTasks.stopping())
                return;
            runOnMainThread([this] {
                followPosted = false;
                // Still under way: its mark going brings the session back here.
                if (ownResets > 0 || BookFolder::exists(resetMarkPath(Paths::configLocation()))
                    || DatabaseConnection::libraryIsCurrent())
                    return;
                qInfo() << "[ApplicationCore] 打开另一个本程序重置后的新书库";
                openFreshLibrary();
                emit libraryResetElsewhere();
            });
        });
    }
    return true;
}

void ApplicationCore::watchForResets()
{
    // The mark's folder outlives every reset: the mark coming and going
    // there is what another copy's reset shows.
    const QString folder = QFileInfo(resetMarkPath(Paths::configLocation())).path();
    if (!libraryWatch) {
        libraryWatch = new QFileSystemWatcher(this);
        connect(libraryWatch, &QFileSystemWatcher::directoryChanged, this, [this] { libraryGone(); });
    }
    if (libraryWatch->directories().isEmpty() && QFileInfo(folder).isDir())
        libraryWatch->addPath(folder);
}

void ApplicationCore::openFreshLibrary()
{
    goneSaid = false;
    DatabaseConnection::close();
    if (!DatabaseConnection::openAndMigrate())
        qCritical() << "[ApplicationCore::resetApplication] 无法建立新的书库:" << DatabaseConnection::openFailure();
    appConfig->reload();
    forgetContentStats(QString());
    userFontIds.clear();
    watchForResets();
}
