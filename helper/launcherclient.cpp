#include "launcherclient.h"

#include "confinement.h"
#include "descriptormessage.h"

#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Confinement {
namespace Internal {

pid_t Launcher::launch(const QByteArray &path, int *socket)
{
    *socket = -1;
    if (m_pid < 0 && !start(path))
        return -1;
    // A socket of this launch's own: a helper forked for a launch given up
    // on can never hear another helper's requests.
    int ends[2];
    struct stat theirs {};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    if (fstat(ends[1], &theirs) != 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    char order = 1;
    DescriptorMessage sent(&order, 1);
    sent.attach(ends[1]);
    // A launcher stopped with its socket full is not waited for either.
    const bool asked = sendmsg(m_socket, &sent.message, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
    // Held by the message and the launcher alone from here: a helper this
    // program starts meanwhile inherits none of it.
    close(ends[1]);
    qint32 pid = -1;
    qint32 said = -1;
    if (!asked || readWithin(m_socket, &pid, sizeof pid, kAnswerMilliseconds) != Read::Done || pid <= 0
        || !ourChild(pid)) {
        // Late or wrong, it may have forked all the same, or be forking:
        // ended first, so that nothing more is made. What it made says its
        // pid on the socket, which closes at once when nothing holds it.
        end();
        if (asked) {
            const Read made = readWithin(ends[0], &said, sizeof said, kAnswerMilliseconds);
            if (made == Read::Done && said > 0 && ourChild(said))
                endChild(said);
            else if (made != Read::Closed)
                endHolders(theirs.st_ino);
        }
        close(ends[0]);
        return -1;
    }
    // The helper's own word, before its hello.
    if (readWithin(ends[0], &said, sizeof said, kAnswerMilliseconds) != Read::Done || said != pid) {
        endChild(pid);
        close(ends[0]);
        return -1;
    }
    m_failures = 0;
    m_lastUse = std::chrono::steady_clock::now();
    *socket = ends[0];
    return pid;
}

void Launcher::warm(const QByteArray &path)
{
    if (m_pid < 0 && !useless())
        start(path);
}

void Launcher::leave()
{
    if (m_pid > 0)
        endChild(m_pid);
    m_pid = -1;
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
}

bool Launcher::start(const QByteArray &path)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    m_pid = startHelper(path, ends[1], QList<QByteArray>(), DecodeWire::kLauncherArgument);
    close(ends[1]);
    m_socket = ends[0];
    quint64 ready = 0;
    if (m_pid > 0 && readWithin(m_socket, &ready, sizeof ready, kAnswerMilliseconds) == Read::Done
        && ready == DecodeWire::kLauncherReady) {
        m_lastUse = std::chrono::steady_clock::now();
        return true;
    }
    // A helper that read the argument as nothing said its hello.
    m_refused = m_pid > 0 && ready != 0;
    end();
    return false;
}

bool Launcher::ourChild(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) == 0;
}

void Launcher::end()
{
    // Ended as the program quits: no failure of its own.
    if (m_pid > 0 && s_quitting.load() == 0)
        ++m_failures;
    leave();
}

}
}
