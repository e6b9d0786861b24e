/*
 * Finds the helper executable. A path set by tests wins; otherwise it is the helper beside the
 * application, when that is executable. For Pictures, a picture helper in the same directory as
 * that path is preferred when executable, else the same path is used. An empty result means none
 * was found; the test path is read and set under a mutex.
 */
#include "confinement.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace Confinement {

namespace {

// Function-local: tests name theirs from a static initialiser.
struct TestPath {
    std::mutex mutex;
    QByteArray path;
};

TestPath &testPath()
{
    static TestPath named;
    return named;
}

}

QByteArray helperPath(Executable which)
{
    QByteArray path;
    {
        TestPath &named = testPath();
        const std::lock_guard<std::mutex> lock(named.mutex);
        path = named.path;
    }
    // Without an application object, only a test path can be returned.
    if (path.isEmpty() && QCoreApplication::instance()) {
        const QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kHelperName);
        if (QFileInfo(beside).isExecutable())
            path = QFile::encodeName(beside);
    }
    // The picture helper is looked for beside whichever path was found, test path included.
    if (which == Executable::Pictures && !path.isEmpty()) {
        const QString pictures = QFileInfo(QFile::decodeName(path)).absolutePath() + QLatin1Char('/')
            + QLatin1String(kPictureHelperName);
        if (QFileInfo(pictures).isExecutable())
            return QFile::encodeName(pictures);
    }
    return path;
}

void useHelperForTests(const QByteArray &path)
{
    TestPath &named = testPath();
    const std::lock_guard<std::mutex> lock(named.mutex);
    named.path = path;
}

}
