/*
 * Tests the log manager in two ways: formatting calls made in this process, and a probe program
 * run as a child process with a log level stored beforehand. runProbe builds a fresh
 * TestEnvironment, writes APP_SETTING/LOG_LEVEL when asked, runs the probe with the given
 * arguments, and keeps the lines of its log. The filtering, announcement and fatal tests then
 * check which of the probe's lines were written under each stored level. Data tables supply the
 * stored levels and the expected output.
 */
#include "childprocess.h"
#include "logmanager.h"
#include "testenvironment.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

#include "paths.h"

class TestLogManager : public QObject
{
    Q_OBJECT

private:
    // The result of one probe run. lines holds the child's log split on newlines, with empty lines
    // and QStandardPaths lines dropped.
    struct ProbeRun {
        int exitCode = -1;
        QProcess::ExitStatus status = QProcess::NormalExit;
        QStringList lines;
    };

    ProbeRun runProbe(const QVariant &storedLevel, const QStringList &args = {})
    {
        TestEnvironment env;
        // An invalid QVariant leaves the key unwritten, so the probe finds no stored level. The
        // "unset is warning" row depends on this.
        if (storedLevel.isValid()) {
            // The QSettings object is scoped so that it is destroyed, and its value written out,
            // before the child process starts.
            QSettings settings(Paths::settingsFile(), QSettings::NativeFormat);
            settings.setValue(QStringLiteral("APP_SETTING/LOG_LEVEL"), storedLevel);
        }
        const ChildRun probe = ChildProcess::run(env, QStringLiteral(LOGPROBE_PATH), args);
        ProbeRun run;
        run.exitCode = probe.exitCode;
        run.status = probe.status;
        for (const QString &line : probe.log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // With these lines removed, the first kept line should be the install banner that
            // filtering checks.
            if (!line.startsWith(QLatin1String("QStandardPaths")))
                run.lines << line;
        }
        return run;
    }

private slots:
    void lineFormatKeepsMarkers()
    {
        // The %1 and %2 must come out literally, so the message is not used as an argument
        // template. The line is a level tag, an hh:mm:ss.zzz time, the message and a trailing
        // newline.
        const QString line = LogManager::formatLine(QtWarningMsg, QStringLiteral("a %1 b %2"));
        QVERIFY2(QRegularExpression(QStringLiteral("^\\[WARN\\] \\[\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] a %1 b %2\\n$"))
                     .match(line).hasMatch(), qPrintable(line));
        QVERIFY(LogManager::formatLine(QtCriticalMsg, QStringLiteral("x")).startsWith(QLatin1String("[ERROR] ")));
        QVERIFY(LogManager::formatLine(QtDebugMsg, QStringLiteral("x")).startsWith(QLatin1String("[DEBUG] ")));
        QVERIFY(LogManager::formatLine(QtInfoMsg, QStringLiteral("x")).startsWith(QLatin1String("[INFO] ")));
        QVERIFY(LogManager::formatLine(QtFatalMsg, QStringLiteral("x")).startsWith(QLatin1String("[FATAL] ")));
    }

    void levelNames()
    {
        QCOMPARE(LogManager::levelName(0), QStringLiteral("调试"));
        QCOMPARE(LogManager::levelName(2), QStringLiteral("警告"));
        QCOMPARE(LogManager::levelName(5), QStringLiteral("关闭"));
        // Out-of-range indices on either side, 6 and -1, give the same unknown name.
        QCOMPARE(LogManager::levelName(6), QStringLiteral("未知"));
        QCOMPARE(LogManager::levelName(-1), QStringLiteral("未知"));
    }

    void filtering_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QStringList>("expected");
        // The probe's messages in the order it emits them. At level 0 all five are expected.
        const QStringList all{QStringLiteral("probe-debug"), QStringLiteral("probe-info"),
                              QStringLiteral("probe-warning %1"), QStringLiteral("probe-critical"),
                              QStringLiteral("probe-guarded-debug")};
        const QStringList fromWarning{QStringLiteral("probe-warning %1"), QStringLiteral("probe-critical")};
        QTest::newRow("unset is warning") << QVariant() << fromWarning;
        QTest::newRow("debug") << QVariant(0) << all;
        QTest::newRow("error") << QVariant(3) << QStringList{QStringLiteral("probe-critical")};
        QTest::newRow("off") << QVariant(5) << QStringList();
        // Numbers outside 0..5 fall back to warning (2). Text converts to 0 through
        // QVariant::toInt, which means debug.
        QTest::newRow("too high reads as warning") << QVariant(6) << fromWarning;
        QTest::newRow("negative reads as warning") << QVariant(-1) << fromWarning;
        QTest::newRow("text reads as debug") << QVariant(QStringLiteral("abc")) << all;
    }

    void filtering()
    {
        QFETCH(QVariant, stored);
        QFETCH(QStringList, expected);
        const ProbeRun run = runProbe(stored);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(!run.lines.isEmpty());
        // The banner appears even at level 5. Its tag is padded as "[INFO ]", and [0-9:.]{12}
        // matches hh:mm:ss.zzz.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\[INFO \\] \\[[0-9:.]{12}\\] LogManager installed, level=\\d$"))
                     .match(run.lines.first()).hasMatch(), qPrintable(run.lines.first()));
        QStringList messages;
        for (int i = 1; i < run.lines.size(); ++i) {
            // Takes the text after the second "] ". For example, "[WARN] [12:00:00.000]
            // probe-warning %1" gives "probe-warning %1".
            const QString message = run.lines.at(i).section(QLatin1String("] "), 2);
            if (message.startsWith(QLatin1String("probe")))
                messages << message;
        }
        QCOMPARE(messages, expected);
    }

    void setLevelAnnouncesOnlyWhenVisible_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("newLevel");
        QTest::addColumn<QString>("announcement");
        // The switch is logged at INFO, so it shows only when the new level is 0 or 1. The rows
        // moving to 3 or 5 expect silence.
        QTest::newRow("error to debug") << 3 << 0 << QStringLiteral("[LogManager] 日志级别切换为: \"调试\" ( 0 )");
        QTest::newRow("off to info") << 5 << 1 << QStringLiteral("[LogManager] 日志级别切换为: \"信息\" ( 1 )");
        QTest::newRow("debug to error is silent") << 0 << 3 << QString();
        QTest::newRow("debug to off is silent") << 0 << 5 << QString();
    }

    void setLevelAnnouncesOnlyWhenVisible()
    {
        QFETCH(int, stored);
        QFETCH(int, newLevel);
        QFETCH(QString, announcement);
        const ProbeRun run = runProbe(QVariant(stored), {QStringLiteral("setlevel%1").arg(newLevel)});
        QCOMPARE(run.exitCode, 0);
        // filter matches "[LogManager]" anywhere in a line, not only at its start.
        const QStringList announced = run.lines.filter(QStringLiteral("[LogManager]"));
        if (announcement.isEmpty()) {
            QVERIFY2(announced.isEmpty(), qPrintable(announced.join(QLatin1Char('\n'))));
            return;
        }
        QCOMPARE(announced.size(), 1);
        QVERIFY(announced.first().startsWith(QLatin1String("[INFO] ")));
        QVERIFY2(announced.first().endsWith(announcement), qPrintable(announced.first()));
    }

    void fatalAbortsAfterWriting()
    {
        // The probe is expected to crash, and only the banner survives.
        const ProbeRun run = runProbe(QVariant(5), {QStringLiteral("fatal")});
        QCOMPARE(run.status, QProcess::CrashExit);
        // Level 5 silences even fatal messages, but the process still aborts.
        QCOMPARE(run.lines.size(), 1);

        // At level 4 the fatal line is written before the abort, so it is the last line kept.
        const ProbeRun shown = runProbe(QVariant(4), {QStringLiteral("fatal")});
        QCOMPARE(shown.status, QProcess::CrashExit);
        QVERIFY(shown.lines.last().startsWith(QLatin1String("[FATAL] ")));
        QVERIFY(shown.lines.last().endsWith(QLatin1String("probe-fatal")));
    }
};

// The GUI-less main is enough here, because these tests open no windows.
QTEST_GUILESS_MAIN(TestLogManager)
#include "tst_logmanager.moc"
