/*
 * Runs test child processes and inspects their output and this process's own children. run starts
 * a program with the test environment plus extra variables and collects its exit state and
 * standard error. runApp writes the given QML into a share directory under the environment root
 * and passes that directory to run. firstMissingInOrder checks that log pieces appear in sequence,
 * and ownChildren lists children by reading /proc.
 */
#include "childprocess.h"

#include "testenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace ChildProcess {

ChildRun run(const TestEnvironment &env, const QString &program, const QStringList &args,
             const QStringList &extraEnvironment, int timeoutMs)
{
    QProcess child;
    child.setEnvironment(env.childEnvironment() + extraEnvironment);
    child.start(program, args);
    // A child that outlives timeoutMs is killed. Only standard error becomes the log; standard
    // output is never read.
    if (!child.waitForFinished(timeoutMs))
        child.kill();
    ChildRun run;
    run.exitCode = child.exitCode();
    run.status = child.exitStatus();
    run.log = QString::fromUtf8(child.readAllStandardError());
    return run;
}

ChildRun runApp(const TestEnvironment &env, const QString &program, const QByteArray &qml,
                const QStringList &args)
{
    const QString shareDir = env.root() + QStringLiteral("/share");
    const QString qmlDir = shareDir + QStringLiteral("/qml");
    QDir().mkpath(qmlDir);
    QFile file(qmlDir + QStringLiteral("/harbour-quillora.qml"));
    // If the QML file cannot be written, the app still runs against whatever is already there.
    if (file.open(QIODevice::WriteOnly)) {
        file.write(qml);
        file.close();
    }
    return run(env, program, args, {QStringLiteral("QUILLORA_DATA_ROOT=") + shareDir});
}

QString firstMissingInOrder(const QString &log, const QStringList &pieces)
{
    int from = 0;
    for (const QString &piece : pieces) {
        const int at = log.indexOf(piece, from);
        if (at < 0)
            return piece;
        // The search resumes after the match, so pieces must appear in order without overlapping.
        // For example, log "ab" with pieces {"a", "a"} returns "a"; an empty result means every
        // piece was found.
        from = at + piece.size();
    }
    return QString();
}

QList<QPair<qint64, QByteArray>> ownChildren(bool zombies)
{
    QList<QPair<qint64, QByteArray>> found;
    const qint64 self = QCoreApplication::applicationPid();
    for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(name));
        // Non-numeric entries such as "self" parse as 0 and are skipped.
        if (!name.toLongLong() || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The name in parentheses may hold spaces: fields count from its end.
        const int open = line.indexOf('(');
        const int close = line.lastIndexOf(')');
        // After ") " field 0 is the process state and field 1 the parent's pid.
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (open < 0 || close < open || fields.size() < 2 || (fields.at(0) == "Z" && !zombies) || fields.at(1).toLongLong() != self)
            continue;
        found.append(qMakePair(name.toLongLong(), line.mid(open + 1, close - open - 1)));
    }
    return found;
}

}
