/* Loaded into a tool with LD_PRELOAD by the tests only: counts the calls
 * through which a run changes its files (writes, flushes, renames, removals,
 * truncations) and kills the process with SIGKILL at the Nth, as a kill -9
 * or a power cut would stop it there.
 *
 *   VASKEL_KILL_AT=N       SIGKILL instead of call N (from 1); 0: never
 *   VASKEL_KILL_SIGNAL=S   signal S there instead, as a Ctrl-C (2) or kill (15)
 *                          would stop it
 *   VASKEL_KILL_COUNT=PATH at exit, the number of calls counted, to PATH
 *   VASKEL_APPEND_AT=N:PATH  at call N, a byte appended to PATH first, as
 *                          another process writing the run's input would
 *   VASKEL_EIO_AT=N:PATH   reads (read, pread) of a file whose path ends
 *                          in PATH fail with EIO from byte N on, as a
 *                          failing disk's do
 *
 * Writes to standard input, output and error are not counted: they change
 * no file of an object. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static atomic_long calls;

static void count(void)
{
    static long kill_at = -1;
    static int signal = SIGKILL;
    if (kill_at < 0) {
        const char *text = getenv("VASKEL_KILL_AT");
        kill_at = text ? atol(text) : 0;
        const char *chosen = getenv("VASKEL_KILL_SIGNAL");
        if (chosen != NULL) signal = atoi(chosen);
    }
    const long n = atomic_fetch_add(&calls, 1) + 1;
    if (kill_at > 0 && n == kill_at) raise(signal);
    const char *append = getenv("VASKEL_APPEND_AT");
    const char *path = append ? strchr(append, ':') : NULL;
    if (path != NULL && atol(append) == n) {
        const int fd = open(path + 1, O_WRONLY | O_APPEND);
        if (fd >= 0) {
            syscall(SYS_write, fd, "x", 1);  /* past the wrappers: not counted */
            close(fd);
        }
    }
}

__attribute__((destructor)) static void report(void)
{
    const char *path = getenv("VASKEL_KILL_COUNT");
    if (path == NULL) return;
    FILE *file = fopen(path, "w");
    if (file == NULL) return;
    fprintf(file, "%ld\n", atomic_load(&calls));
    fclose(file);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void *bytes, size_t size)
{
    if (fd > 2) count();
    return NEXT(write)(fd, bytes, size);
}

ssize_t pwrite(int fd, const void *bytes, size_t size, off_t offset)
{
    count();
    return NEXT(pwrite)(fd, bytes, size, offset);
}

ssize_t pwrite64(int fd, const void *bytes, size_t size, off_t offset)
{
    count();
    return NEXT(pwrite64)(fd, bytes, size, offset);
}

int fsync(int fd)
{
    count();
    return NEXT(fsync)(fd);
}

int fdatasync(int fd)
{
    count();
    return NEXT(fdatasync)(fd);
}

int ftruncate(int fd, off_t size)
{
    count();
    return NEXT(ftruncate)(fd, size);
}

int ftruncate64(int fd, off_t size)
{
    count();
    return NEXT(ftruncate64)(fd, size);
}

int rename(const char *from, const char *to)
{
    count();
    return NEXT(rename)(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    count();
    return NEXT(renameat)(from_dir, from, to_dir, to);
}

int unlink(const char *path)
{
    count();
    return NEXT(unlink)(path);
}

int unlinkat(int dir, const char *path, int flags)
{
    count();
    return NEXT(unlinkat)(dir, path, flags);
}

/* Whether a read of `size` bytes at `offset` of `fd` reaches the failing
 * part of the file VASKEL_EIO_AT names. */
static int fails(int fd, off_t offset, size_t size)
{
    const char *eio = getenv("VASKEL_EIO_AT");
    const char *suffix = eio ? strchr(eio, ':') : NULL;
    if (suffix == NULL || size == 0 || offset + (off_t)size <= (off_t)atoll(eio)) return 0;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    const size_t length = strlen(++suffix);
    return (size_t)n >= length && strcmp(path + n - length, suffix) == 0;
}

ssize_t pread(int fd, void *bytes, size_t size, off_t offset)
{
    if (fails(fd, offset, size)) {
        errno = EIO;
        return -1;
    }
    return NEXT(pread)(fd, bytes, size, offset);
}

ssize_t pread64(int fd, void *bytes, size_t size, off_t offset)
{
    if (fails(fd, offset, size)) {
        errno = EIO;
        return -1;
    }
    return NEXT(pread64)(fd, bytes, size, offset);
}

ssize_t read(int fd, void *bytes, size_t size)
{
    if (fd > 2 && fails(fd, lseek(fd, 0, SEEK_CUR), size)) {
        errno = EIO;
        return -1;
    }
    return NEXT(read)(fd, bytes, size);
}
