#include "launcher.h"

#include "channel.h"
#include "decodewire.h"
#include "descriptormessage.h"
#include "systemcalls.h"
#ifdef QUILLORA_DECODE_PDF
#include "pdfdocuments.h"
#endif

#include <cerrno>
#include <csignal>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Launcher {

namespace {

// The new helper is the program's child, not ours: the program reaps it,
// reads its CPU and kills it as any helper it started itself, and it dies
// with the program's thread that started this launcher.
pid_t forkForProgram()
{
    return pid_t(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

}

void serve(Confinement::Restriction *landlock)
{
    const pid_t program = getppid();
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    prctl(PR_SET_NAME, Confinement::kLauncherName);
    *landlock = Confinement::restrict();
    // Nothing but the launches themselves is let through beyond a helper's
    // own calls; each helper adds its own filter on top.
    if (SystemCalls::filter(SystemCalls::Filter::Launcher) != 0
        && prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0)
        _exit(0);
#ifdef QUILLORA_DECODE_PDF
    // Every helper would do this at its first book, confined as it is: done
    // once here.
    PdfDocuments::warm();
#endif
    const quint64 ready = DecodeWire::kLauncherReady;
    if (!Channel::writeAll(&ready, sizeof ready))
        _exit(0);
    for (;;) {
        char order = 0;
        DescriptorMessage received(&order, 1);
        const ssize_t got = recvmsg(0, &received.message, MSG_CMSG_CLOEXEC);
        if (got <= 0)
            _exit(0);
        const int socket = received.takeFirst();
        if (socket < 0)
            _exit(0);
        const pid_t pid = forkForProgram();
        if (pid == 0) {
            // Dies with the program's thread, whose child it is; the program
            // may have died already. Stopped before this, it is in the
            // launcher's group in the program's session, which the program's
            // death orphans: the kernel then hangs it up.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != program || dup2(socket, 0) != 0)
                _exit(127);
            close(socket);
            // Its first words, before its hello: by them the program knows
            // it even when this launcher's answer never comes.
            const qint32 self = qint32(getpid());
            if (!Channel::writeAll(&self, sizeof self))
                _exit(0);
            setsid();
            prctl(PR_SET_NAME, name);
            return;
        }
        close(socket);
        const qint32 answer = pid > 0 ? qint32(pid) : -qint32(errno);
        if (!Channel::writeAll(&answer, sizeof answer))
            _exit(0);
    }
}

}
