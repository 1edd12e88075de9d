// Run wrapper around the main loop (single-instance check, Pid record, work
// unit, clean-up) and the periodic load check.
#include "frame/startup.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "primality/gerbicz.h"
#include "frameio/inifile.h"
#include "frame/mainloop.h"
#include "frameio/settings.h"

volatile int SLEEP_STOP = 0;
char LOADAVG_FILE[256] = "/proc/loadavg";

// Device and inode of the program file that process pid runs.
static int programFile(long pid, dev_t *dev, ino_t *ino)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/exe", pid);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    struct stat st;
    int ok = fstat(fd, &st) == 0;
    close(fd);
    if (!ok) return 0;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return 1;
}

int anotherInstanceRunning(void)
{
    long recorded = IniGetInt(INI_FILE, "Pid", 0);
    long own = (long)getpid();
    // A record that is no process id at all names nobody.
    if (recorded <= 0 || recorded > INT_MAX || recorded == own) return 0;
    dev_t d1, d2;
    ino_t i1, i2;
    if (!programFile(own, &d1, &i1) || !programFile(recorded, &d2, &i2)) return 0;
    return d1 == d2 && i1 == i2;
}

// Descriptor of the lock file, open (and locked) for the life of the process.
static int lock_fd = -1;

int lockInstance(void)
{
    if (lock_fd >= 0) return 1;
    char path[sizeof INI_FILE + 8];
    snprintf(path, sizeof path, "%s.lock", INI_FILE);
    // No link followed: the lock file must not become a way to create or
    // truncate another file.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A lock file that exists but may not be written still takes a lock.
    int err = errno;
    if (fd < 0 && (err == EACCES || err == EROFS)) fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        printf("Could not open the lock file %s: %s\n", path, strerror(err));
        return -1;
    }
    int r;
    do r = flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        err = errno;
        close(fd);
        if (err == EWOULDBLOCK) return 0;
        printf("Could not lock the lock file %s: %s\n", path, strerror(err));
        return -1;
    }
    lock_fd = fd;
    return 1;
}

void unlockInstance(void)
{
    if (lock_fd < 0) return;
    close(lock_fd);  // closing the only descriptor releases the lock
    lock_fd = -1;
}

int linuxContinue(const char *message)
{
    openIniFile(INI_FILE, 1);
    if (anotherInstanceRunning()) {
        printf("%s", message);
        return KBN_EXIT_FAILED;
    }
    IniWriteInt(INI_FILE, "Pid", (long)getpid());

    w = (work_unit *)calloc(1, sizeof(work_unit));
    if (!w) {
        printf("Could not allocate the work unit.\n");
        IniWriteInt(INI_FILE, "Pid", 0);
        exit(4);
    }
    int finished = primeContinue();
    free(w);
    w = nullptr;

    IniWriteInt(INI_FILE, "Pid", 0);
    // A single-number run keeps its files only when a stop left its one data
    // line (line 1) to be tested again, so that a restart resumes it; a
    // verdict, a stop after a prime, an abort or a refusal ends with them gone.
    int resumable = !finished && IniGetInt(INI_FILE, "WorkDone", 0) == 0 && IniGetInt(INI_FILE, "PgenLine", 1) <= 1;
    if (!SINGLETEST || !resumable) {
        remove("$temp.npg");
        remove("$temp.res");
    }
    // A place in a -q file that is gone would make the next -q run skip its number.
    if ((SINGLETEST && !resumable) || (PROCESSFILE && IniGetInt(INI_FILE, "WorkDone", 0) != 0))
        IniFileDeleteKey("PgenLine");
    // A single number that could not be tested is a failed run.
    if (SINGLETEST && CANDIDATES_REFUSED) RUN_FAILED = 1;
    return RUN_FAILED ? KBN_EXIT_FAILED : 0;
}

void init_load_check(void)
{
    struct itimerval tv, old;
    memset(&tv, 0, sizeof tv);
    tv.it_value.tv_sec = LOAD_CHECK_TIME;
    tv.it_interval.tv_sec = LOAD_CHECK_TIME;
    if (setitimer(ITIMER_REAL, &tv, &old) != 0) return;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = load_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &sa, nullptr) != 0) setitimer(ITIMER_REAL, &old, nullptr);
}

void load_handler(int sig)
{
    int saved = errno;  // the interrupted code may be looking at errno
    int fd = open(LOADAVG_FILE, O_RDONLY);
    if (fd < 0) {
        errno = saved;
        return;
    }
    char buf[41];
    ssize_t n = read(fd, buf, 40);
    close(fd);
    errno = saved;
    if (n <= 0) return;
    buf[n] = 0;
    double load;
    if (sscanf(buf, "%lf", &load) != 1 || !(load >= 0)) return;
    if (SLEEP_STOP) {
        if (load < LO_LOAD) SLEEP_STOP = 0;
    } else if (load > HI_LOAD) {
        SLEEP_STOP = 1;
    }
}
