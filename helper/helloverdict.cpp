/*
 * Judges a helper's greeting. heard() accepts it only when both guard fields hold known values and
 * the seccomp filter did not fail, and it builds a one-line description of the confinement for the
 * log. Each of its three warnings is given at most once per process, through its own atomic flag.
 * cannotStart() reads a flag shared with the internal confinement code.
 */
#include "confinement.h"
#include "confinementinternal.h"

#include <QString>
#include <QtDebug>

#include <atomic>

namespace Confinement {

using namespace Internal;

bool heard(const DecodeWire::Hello &hello)
{
    using DecodeWire::Guard;
    // Checked first: the description below reads any filter value other than Applied or
    // Unavailable as a failed install.
    if (!DecodeWire::knownGuard(hello.landlock) || !DecodeWire::knownGuard(hello.filter)) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            qWarning().noquote() << "[DecodeService] 解码进程没有说明它的限制，不交给它任何内容";
        return false;
    }
    const bool landlock = hello.landlock == Guard::Applied;
    QString what;
    // With filter and Landlock both Applied at ABI 3 this gives "Landlock ABI 3 + seccomp"; with
    // filter Unavailable and Landlock Applied at ABI 3 it gives "unconfined: this kernel has no
    // seccomp, Landlock ABI 3 alone".
    if (hello.filter == Guard::Applied && landlock)
        what = QStringLiteral("Landlock ABI %1 + seccomp").arg(hello.landlockAbi);
    else if (hello.filter == Guard::Applied)
        what = QStringLiteral("seccomp only");
    else
        what = QStringLiteral("unconfined: ")
            + (hello.filter == Guard::Unavailable
                   ? QStringLiteral("this kernel has no seccomp")
                   : QStringLiteral("the helper could not install its seccomp filter (errno %1)")
                         .arg(hello.filterError))
            + (landlock ? QStringLiteral(", Landlock ABI %1 alone").arg(hello.landlockAbi) : QString());
    if (hello.landlock == Guard::Failed)
        what += QStringLiteral(" (Landlock failed)");
    // A kernel without seccomp is accepted with the warning below; only a filter that failed to
    // install is refused.
    if (hello.filter == Guard::Failed) {
        static std::atomic<bool> refused{false};
        if (!refused.exchange(true))
            qWarning().noquote() << "[DecodeService] 解码进程的限制:" << what << "——不交给它书的内容";
        return false;
    }
    // Warned, not merely told: the default level shows it, once a session.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        qWarning().noquote() << "[DecodeService] 解码进程的限制:" << what;
    return true;
}

bool cannotStart()
{
    return s_cannotStart.load();
}

}
