#include "systemcalls.h"

#include "channel.h"
#include "confinement.h"
#include "decodewire.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <vector>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace SystemCalls {

namespace {

// What the decoders, Qt's start-up, fontconfig, the dynamic loader and the
// C library call while the helper serves, none of which reaches anything
// outside the helper: descriptors it holds, its own memory, threads, time.
// A name this architecture lacks is passed over.
const char *const kAllowed[] = {
    "read", "readv", "pread64", "preadv", "preadv2", "write", "writev", "pwrite64", "pwritev", "pwritev2",
    "close", "close_range", "lseek", "_llseek", "fstat", "fstat64", "newfstatat", "fstatat64", "stat",
    "stat64", "lstat", "lstat64", "statx", "statfs", "statfs64", "fstatfs", "fstatfs64", "access",
    "faccessat", "faccessat2", "readlink", "readlinkat", "getdents", "getdents64", "getcwd", "dup", "dup2", "dup3", "pipe", "pipe2", "eventfd", "eventfd2", "poll", "ppoll",
    "ppoll_time64", "select", "_newselect", "pselect6", "pselect6_time64", "epoll_create", "epoll_create1",
    "epoll_ctl", "epoll_wait", "epoll_pwait", "epoll_pwait2", "fsync", "fdatasync", "umask",
    "brk", "mmap", "mmap2", "munmap", "mremap", "mprotect", "madvise", "mincore", "msync", "membarrier",
    "memfd_create", "ftruncate", "ftruncate64", "fallocate", "fadvise64", "fadvise64_64",
    "arm_fadvise64_64", "readahead",
    "exit", "exit_group", "set_tid_address", "set_robust_list", "rseq", "futex",
    "futex_time64", "futex_waitv", "sched_yield", "sched_get_priority_max", "sched_get_priority_min",
    "getpid", "gettid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getuid32", "geteuid32", "getgid32",
    "getegid32", "getresuid", "getresgid", "getresuid32", "getresgid32", "getgroups", "getgroups32",
    "getpgrp", "uname", "sysinfo", "getrusage", "getrlimit",
    "ugetrlimit", "arch_prctl", "set_thread_area", "get_thread_area", "set_tls", "cacheflush",
    "rt_sigaction", "sigaction", "rt_sigprocmask", "sigprocmask", "rt_sigreturn", "sigreturn",
    "sigaltstack", "rt_sigsuspend", "rt_sigpending", "rt_sigtimedwait", "rt_sigtimedwait_time64",
    "setitimer", "getitimer", "alarm", "timer_settime", "timer_settime64",
    "timer_gettime", "timer_gettime64", "timer_getoverrun", "timer_delete", "timerfd_create",
    "timerfd_settime", "timerfd_settime64", "timerfd_gettime", "timerfd_gettime64",
    "nanosleep", "gettimeofday", "time", "getrandom", "restart_syscall",
    // Received on the socket: nothing comes of them but bytes and descriptors.
    "recvmsg", "recvfrom", "recvmmsg", "recvmmsg_time64",
};

// Opened for reading only.
constexpr scmp_datum_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
// The kernel reads these arguments as 32 bits, whatever is above them.
constexpr scmp_datum_t kInt = 0xffffffffU;
// The numbers of the system's clocks (CLOCK_REALTIME and the like) lie
// below this; a CPU clock's number holds a pid, inverted, above its three
// bits of kind, and its pid 0 is the caller itself.
constexpr scmp_datum_t kSystemClocks = 0xf;
constexpr scmp_datum_t kClockKind = 0x7;
// What the C library's pthread_create asks of clone.
constexpr scmp_datum_t kThreadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD
    | CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

int number(const char *name)
{
    return seccomp_syscall_resolve_name(name);
}

// A rule of a call this architecture may lack: then there is nothing to rule.
void rule(scmp_filter_ctx filter, uint32_t action, const char *name, unsigned count = 0,
          scmp_arg_cmp first = scmp_arg_cmp(), scmp_arg_cmp second = scmp_arg_cmp())
{
    const int call = number(name);
    if (call == __NR_SCMP_ERROR)
        return;
    if (count == 0)
        seccomp_rule_add(filter, action, call, 0);
    else if (count == 1)
        seccomp_rule_add(filter, action, call, 1, first);
    else
        seccomp_rule_add(filter, action, call, 2, first, second);
}

bool build(scmp_filter_ctx filter, Filter which)
{
    const unsigned api = seccomp_api_get();
    if (api >= 2 && seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) != 0)
        return false;
    // Every call of the helper's passes this filter, and a launcher's
    // helper that of its launcher too: a tree of the calls' numbers, not a
    // list of some hundred of them.
    seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    // Only an attack wants these: the helper ends.
    const uint32_t kill = api >= 3 ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_KILL;
    for (const char *name : kAllowed)
        rule(filter, SCMP_ACT_ALLOW, name);
    const scmp_datum_t self = scmp_datum_t(getpid());
    // Threads, never a process: exactly the flags of the C library's threads.
    rule(filter, SCMP_ACT_ALLOW, "clone", 1, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, kThreadFlags));
    if (which == Filter::Launcher) {
        // A plain process, the program's child, sharing nothing.
        rule(filter, SCMP_ACT_ALLOW, "clone", 1, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, CLONE_PARENT | SIGCHLD));
        rule(filter, SCMP_ACT_ALLOW, "setsid");
        // And the helper's own filter on top.
        rule(filter, SCMP_ACT_ALLOW, "seccomp", 1, SCMP_A0(SCMP_CMP_EQ, SECCOMP_SET_MODE_FILTER));
        // Each helper it makes dies with the program: the signal set, never
        // another, never cleared.
        rule(filter, SCMP_ACT_ALLOW, "prctl", 2, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, PR_SET_PDEATHSIG),
             SCMP_A1(SCMP_CMP_EQ, SIGKILL));
    }
    // Its name and its threads', what seccomp it is under (no new
    // privileges are asked before the helper's own filter), and no dumps.
    for (int option : {PR_GET_NAME, PR_SET_NAME, PR_GET_SECCOMP, PR_GET_DUMPABLE})
        rule(filter, SCMP_ACT_ALLOW, "prctl", 1, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, scmp_datum_t(option)));
    rule(filter, SCMP_ACT_ALLOW, "prctl", 2, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, PR_SET_NO_NEW_PRIVS),
         SCMP_A1(SCMP_CMP_EQ, 1));
    rule(filter, SCMP_ACT_ALLOW, "prctl", 2, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, PR_SET_DUMPABLE),
         SCMP_A1(SCMP_CMP_EQ, 0));
    // Descriptors' own flags and the seals of its memory files: no owner
    // to signal, no signal asked for, no lock, no lease, no notice.
    for (const char *name : {"fcntl", "fcntl64"}) {
        for (int command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC, F_ADD_SEALS, F_GET_SEALS})
            rule(filter, SCMP_ACT_ALLOW, name, 1, SCMP_A1(SCMP_CMP_MASKED_EQ, kInt, scmp_datum_t(command)));
        rule(filter, SCMP_ACT_ALLOW, name, 2, SCMP_A1(SCMP_CMP_MASKED_EQ, kInt, F_SETFL),
             SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, 0));
    }
    // Its arguments are out of the filter's sight: the C library falls back to clone.
    rule(filter, SCMP_ACT_ERRNO(ENOSYS), "clone3");
    rule(filter, SCMP_ACT_ERRNO(ENOSYS), "openat2");
    rule(filter, SCMP_ACT_ALLOW, "open", 1, SCMP_A1(SCMP_CMP_MASKED_EQ, kWriting, 0));
    rule(filter, SCMP_ACT_ALLOW, "openat", 1, SCMP_A2(SCMP_CMP_MASKED_EQ, kWriting, 0));
    // Answers go out on the program's socket alone.
    rule(filter, SCMP_ACT_ALLOW, "sendto", 1, SCMP_A4(SCMP_CMP_EQ, 0));
    rule(filter, SCMP_ACT_ALLOW, "sendmsg", 1, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, 0));
    // Signals to its own threads alone: an abort. Only in the process whose
    // pid this is: a launcher's rule would go with its pid to every process
    // it makes, and one that outlives it would signal whoever has that pid
    // next. So a launcher signals nothing, and its helpers, under both
    // filters, neither: an abort ends them as a fault does.
    if (which == Filter::Helper) {
        for (const char *name : {"kill", "tgkill", "tkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"})
            rule(filter, SCMP_ACT_ALLOW, name, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, self));
    }
    // What is asked of a process by its pid, of itself alone (0, or its own
    // pid where that is its own): no other pid is told to exist.
    std::vector<scmp_datum_t> own{0};
    if (which == Filter::Helper)
        own.push_back(self);
    for (scmp_datum_t pid : own) {
        for (const char *name : {"getpgid", "getsid", "sched_getaffinity", "sched_getparam", "sched_getscheduler",
                                 "get_robust_list"})
            rule(filter, SCMP_ACT_ALLOW, name, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, pid));
        rule(filter, SCMP_ACT_ALLOW, "getpriority", 2, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, PRIO_PROCESS),
             SCMP_A1(SCMP_CMP_MASKED_EQ, kInt, pid));
        // Its own limits read, none set.
        rule(filter, SCMP_ACT_ALLOW, "prlimit64", 2, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt, pid), SCMP_A2(SCMP_CMP_EQ, 0));
    }
    // The system's clocks, and its own CPU time; a clock that names another
    // process's CPU time (its pid in the clock's number) is not read.
    for (const char *name : {"clock_gettime", "clock_gettime64", "clock_getres", "clock_getres_time64",
                             "clock_nanosleep", "clock_nanosleep_time64", "timer_create"}) {
        rule(filter, SCMP_ACT_ALLOW, name, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt & ~kSystemClocks, 0));
        rule(filter, SCMP_ACT_ALLOW, name, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, kInt & ~kClockKind, kInt & ~kClockKind));
    }
    for (unsigned long request : {FIONREAD, FIONBIO, FIOCLEX, FIONCLEX})
        rule(filter, SCMP_ACT_ALLOW, "ioctl", 1, SCMP_A1(SCMP_CMP_MASKED_EQ, kInt, request));
    for (unsigned long request : {TIOCSTI, TIOCLINUX})
        rule(filter, kill, "ioctl", 1, SCMP_A1(SCMP_CMP_MASKED_EQ, kInt, request));
    for (const char *name : {"ptrace", "process_vm_readv", "process_vm_writev"})
        rule(filter, kill, name);
    return true;
}

// A kernel built without seccomp knows no such prctl.
bool available()
{
    return prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
}

} // namespace

int filter(Filter which)
{
    if (!available())
        return ENOSYS;
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter)
        return ENOMEM;
    // seccomp_load sets no_new_privs itself (the filter's attribute is on by default).
    const int loaded = build(filter, which) ? seccomp_load(filter) : -EINVAL;
    seccomp_release(filter);
    // libseccomp answers -errno, or -ECANCELED when the kernel's own is lost.
    return loaded == 0 ? 0 : loaded < 0 && loaded != -ECANCELED ? -loaded : EPERM;
}

bool confine()
{
    // Landlock first: its calls are not among those the filter lets through.
    return confine(Confinement::restrict());
}

bool confine(Confinement::Restriction landlock)
{
    using DecodeWire::Guard;
    DecodeWire::Hello hello;
    switch (landlock) {
    case Confinement::Restriction::Applied:
        hello.landlock = Guard::Applied;
        hello.landlockAbi = Confinement::landlockAbi();
        break;
    case Confinement::Restriction::Unavailable:
        hello.landlock = Guard::Unavailable;
        break;
    case Confinement::Restriction::Failed:
        hello.landlock = Guard::Failed;
        break;
    }
    const int error = filter();
    hello.filter = error == 0 ? Guard::Applied : available() ? Guard::Failed : Guard::Unavailable;
    hello.filterError = hello.filter == Guard::Failed ? error : 0;
    return Channel::writeAll(&hello, sizeof hello) && hello.filter != Guard::Failed;
}

}
