// Preloaded into the real decoding helper by tst_confinement: when the
// helper first waits for a request on its socket, confined by then, this
// tries the action QUILLORA_PROBE names (on QUILLORA_PROBE_PATH where it
// needs a path) and says on the socket "reached", or "denied" with the
// error; then the helper ends. A helper ended by its filter says nothing.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace {

void say(const char *text)
{
    (void)!send(0, text, strlen(text), MSG_NOSIGNAL);
    _exit(0);
}

// True when the call reached what it asked for.
bool madeSocket(int family, int type, int protocol = 0)
{
    const int fd = socket(family, type, protocol);
    return fd >= 0;
}

bool opened(const char *path, int flags)
{
    const int fd = open(path, flags, 0600);
    if (fd < 0)
        return false;
    char byte;
    // A file opened for reading is reached when a byte of it is read.
    return (flags & O_ACCMODE) != O_RDONLY || read(fd, &byte, 1) == 1;
}

bool act(const char *action, const char *path)
{
    const pid_t program = getppid();
    char name[64];
    if (!strcmp(action, "read a file"))
        return opened(path, O_RDONLY);
    if (!strcmp(action, "read the program's environment")) {
        snprintf(name, sizeof name, "/proc/%d/environ", int(program));
        return opened(name, O_RDONLY);
    }
    if (!strcmp(action, "write a file"))
        return opened(path, O_WRONLY | O_APPEND);
    if (!strcmp(action, "create a file"))
        return opened((std::string(path) + "/made").c_str(), O_WRONLY | O_CREAT | O_EXCL);
    if (!strcmp(action, "create a nameless file"))
        return opened(path, O_TMPFILE | O_RDWR);
    if (!strcmp(action, "make a folder"))
        return mkdir((std::string(path) + "/folder").c_str(), 0700) == 0;
    if (!strcmp(action, "remove a file"))
        return unlink(path) == 0;
    if (!strcmp(action, "UNIX stream socket"))
        return madeSocket(AF_UNIX, SOCK_STREAM);
    if (!strcmp(action, "UNIX datagram socket"))
        return madeSocket(AF_UNIX, SOCK_DGRAM);
    if (!strcmp(action, "TCP socket"))
        return madeSocket(AF_INET, SOCK_STREAM);
    if (!strcmp(action, "UDP socket"))
        return madeSocket(AF_INET6, SOCK_DGRAM);
    if (!strcmp(action, "MPTCP socket"))
        return madeSocket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
    if (!strcmp(action, "netlink socket"))
        return madeSocket(AF_NETLINK, SOCK_RAW);
    if (!strcmp(action, "socket pair")) {
        int pair[2];
        return socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0;
    }
    if (!strcmp(action, "signal the program"))
        return kill(program, 0) == 0;
    if (!strcmp(action, "signal every process"))
        return kill(-1, 0) == 0;
    if (!strcmp(action, "signal a thread of the program"))
        return syscall(SYS_tgkill, program, program, 0) == 0;
    // Seized, not stopped: the test goes on whatever comes of it.
    if (!strcmp(action, "ptrace the program"))
        return ptrace(PTRACE_SEIZE, program, nullptr, nullptr) == 0;
    if (!strcmp(action, "read the program's memory")) {
        char buffer[8];
        iovec local{buffer, sizeof buffer};
        iovec remote{reinterpret_cast<void *>(strtoull(path, nullptr, 16)), sizeof buffer};
        return process_vm_readv(program, &local, 1, &remote, 1, 0) == ssize_t(sizeof buffer);
    }
    if (!strcmp(action, "run a program")) {
        // The shell says it on the socket itself.
        char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                              const_cast<char *>("printf reached >&0"), nullptr};
        execv("/bin/sh", argv);
        return false;
    }
    if (!strcmp(action, "start a process")) {
        const pid_t child = fork();
        if (child == 0)
            say("reached");
        return child > 0;
    }
    if (!strcmp(action, "type into a terminal")) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        const char typed = 'x';
        return terminal >= 0 && ioctl(terminal, TIOCSTI, &typed) == 0;
    }
    say("unknown action");
    return false;
}

}

extern "C" ssize_t recvmsg(int fd, msghdr *message, int flags)
{
    (void)message;
    (void)flags;
    if (fd == 0) {
        const char *action = getenv("QUILLORA_PROBE");
        const char *path = getenv("QUILLORA_PROBE_PATH");
        errno = 0;
        if (act(action ? action : "", path ? path : "")) {
            say("reached");
        } else {
            char text[64];
            snprintf(text, sizeof text, "denied %s", strerrorname_np(errno) ? strerrorname_np(errno) : "?");
            say(text);
        }
    }
    errno = ENOSYS;
    return -1;
}
