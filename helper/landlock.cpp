#include "confinement.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QStringList>

#include <cstddef>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Confinement {

namespace {

// ---- Landlock, through its system calls ----

// The kernel's records as of ABI 7; an older kernel reads the prefix it knows.
struct RulesetAttr {
    quint64 handledAccessFs = 0;
    quint64 handledAccessNet = 0;
    quint64 scoped = 0;
};
struct __attribute__((packed)) PathBeneathAttr {
    quint64 allowedAccess = 0;
    qint32 parentFd = -1;
};

constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr quint64 FsReadFile = 1ULL << 2;
constexpr quint64 FsReadDir = 1ULL << 3;
// ABI 1: execute, write, read, read dir, remove dir and file, make char, dir,
// reg, sock, fifo, block and sym; 2: refer; 3: truncate; 5: ioctl on devices.
constexpr quint64 FsAbi1 = (1ULL << 13) - 1;
constexpr quint64 FsRefer = 1ULL << 13;
constexpr quint64 FsTruncate = 1ULL << 14;
constexpr quint64 FsIoctlDev = 1ULL << 15;
constexpr quint64 NetBindTcp = 1ULL << 0;
constexpr quint64 NetConnectTcp = 1ULL << 1;
constexpr quint64 ScopeAbstractUnixSocket = 1ULL << 0;
constexpr quint64 ScopeSignal = 1ULL << 1;

long createRuleset(const RulesetAttr *attr, size_t size, unsigned flags)
{
    return syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// Read-only beneath path, as far as what it is (a folder or a file) allows.
void allowReading(int ruleset, const QByteArray &path, quint64 handled)
{
    const int fd = open(path.constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat file{};
    PathBeneathAttr rule;
    rule.parentFd = fd;
    if (fstat(fd, &file) == 0) {
        rule.allowedAccess = (S_ISDIR(file.st_mode) ? FsReadFile | FsReadDir : FsReadFile) & handled;
        syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0U);
    }
    close(fd);
}

QByteArray environmentOr(const char *name, const QString &fallback)
{
    const QByteArray value = qgetenv(name);
    return value.startsWith('/') ? value : QFile::encodeName(fallback);
}

// What the helper reads after it has started: plugins and the libraries they
// pull in, fonts fontconfig finds, its configuration and caches, poppler's
// character maps and fonts.
QList<QByteArray> readable()
{
    const QString home = QDir::homePath();
    const QByteArray cache = environmentOr("XDG_CACHE_HOME", home + QStringLiteral("/.cache"));
    const QByteArray data = environmentOr("XDG_DATA_HOME", home + QStringLiteral("/.local/share"));
    QList<QByteArray> paths{
        "/usr/lib", "/lib", "/lib64", "/usr/lib64", "/usr/local/lib", "/etc/ld.so.cache",
        "/usr/share/fonts", "/usr/local/share/fonts", "/etc/fonts", "/usr/share/fontconfig",
        "/var/cache/fontconfig", "/usr/share/poppler",
        cache + "/fontconfig", data + "/fonts",
        QFile::encodeName(home + QStringLiteral("/.fonts")),
        QFile::encodeName(home + QStringLiteral("/.fontconfig")),
        QFile::encodeName(QLibraryInfo::location(QLibraryInfo::LibrariesPath)),
        QFile::encodeName(QLibraryInfo::location(QLibraryInfo::PluginsPath)),
    };
    if (QCoreApplication::instance()) {
        paths.append(QFile::encodeName(QCoreApplication::applicationDirPath()));
        for (const QString &folder : QCoreApplication::libraryPaths())
            paths.append(QFile::encodeName(folder));
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer reads its own memory map when it reports, and its own
    // file (through /proc/self/exe) to name the functions.
    paths.append("/proc/self");
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    if (length > 0 && size_t(length) < sizeof self)
        paths.append(QByteArray(self, int(length)));
#endif
    return paths;
}

}

int landlockAbi()
{
    // Asked once: a launcher's helpers, whose filter forbids the call, know it.
    static const int abi = [] {
        const long asked = createRuleset(nullptr, 0, kCreateRulesetVersion);
        return asked > 0 ? int(asked) : 0;
    }();
    return abi;
}

Restriction restrict()
{
    const int abi = landlockAbi();
    if (abi <= 0)
        return Restriction::Unavailable;
    RulesetAttr attr;
    size_t size = sizeof attr.handledAccessFs;
    attr.handledAccessFs = FsAbi1 | (abi >= 2 ? FsRefer : 0) | (abi >= 3 ? FsTruncate : 0)
        | (abi >= 5 ? FsIoctlDev : 0);
    if (abi >= 4) {
        // Handled and never allowed: no TCP port can be bound or reached.
        attr.handledAccessNet = NetBindTcp | NetConnectTcp;
        size = offsetof(RulesetAttr, scoped);
    }
    if (abi >= 6) {
        attr.scoped = ScopeAbstractUnixSocket | ScopeSignal;
        size = sizeof attr;
    }
    const int ruleset = int(createRuleset(&attr, size, 0));
    if (ruleset < 0)
        return Restriction::Failed;
    for (const QByteArray &path : readable())
        allowReading(ruleset, path, attr.handledAccessFs);
    const bool applied = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && syscall(SYS_landlock_restrict_self, ruleset, 0U) == 0;
    close(ruleset);
    return applied ? Restriction::Applied : Restriction::Failed;
}

}
