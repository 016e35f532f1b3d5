/* Loaded into a tool with LD_PRELOAD by the power-cut test only: logs, in
 * the order the kernel saw them, the calls through which a run changes
 * files under one directory, so that the test can build every state a power
 * cut may leave (a name kept only by a flush of its directory, bytes only by
 * a flush of their file).
 *
 *   VASKEL_RECORD_ROOT=DIR  absolute: only names under it are logged
 *   VASKEL_RECORD_LOG=PATH  the log, one call a line:
 *     creat INO PATH | tmpfile INO | mkdir PATH | rmdir PATH | unlink PATH
 *     rename FROM TO | link INO PATH | trunc INO SIZE
 *     write INO OFFSET HEXBYTES | fsync INO | fsyncdir PATH
 *   INO is the file's inode number, by which later calls on a descriptor
 *   name it whatever it has been renamed to. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* Descriptors from this number up still work for the tool, but have no entry in paths and so leave
   no lines in the log. */
#define MAX_FDS 4096

/* Held across a real call and the logging of it, so that lines from different threads stand in the
   order the calls took effect. It is not recursive: code running under it must not call a wrapper
   defined here. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char *paths[MAX_FDS]; /* what each descriptor was opened as */
/* -2 means not opened yet; -1 means there is no log, either because none was named or because
   opening it failed, and lines are then dropped. */
static int log_fd = -2;

/* Finds the next definition of the function after this library, normally libc's. Calling the plain
   name instead would come back into the wrapper. */
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* Uses raw system calls because open and write are wrapped here and would wait for the lock the
   caller already holds. O_APPEND puts each line at the end of the log even when several processes
   share it, and O_CLOEXEC keeps the descriptor out of programs the tool starts. */
static void say(const char *text, size_t size)
{
    if (log_fd == -2) {
        const char *path = getenv("VASKEL_RECORD_LOG");
        log_fd = path ? (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }
    if (log_fd >= 0) syscall(SYS_write, log_fd, text, size);
}

static void sayf(const char *format, ...)
{
    char text[3 * PATH_MAX + 64];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    /* vsnprintf returns the length the whole line would have had, so that is cut to what text
       really holds, less the terminating zero. */
    if (n > 0) say(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

/* `path` from `dir` as an absolute path (not normalised: the test does). */
static void resolve(int dir, const char *path, char *out)
{
    /* `out` must have room for PATH_MAX * 2 bytes in every branch. */
    if (path[0] == '/') {
        snprintf(out, PATH_MAX * 2, "%s", path);
    } else if (dir == AT_FDCWD) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == NULL) cwd[0] = '\0';
        snprintf(out, PATH_MAX * 2, "%s/%s", cwd, path);
    } else if (dir >= 0 && dir < MAX_FDS && paths[dir] != NULL) {
        /* A name relative to a directory descriptor is joined to the path that directory was
           opened as: "a" from a descriptor of /r/Coding becomes /r/Coding/a. */
        snprintf(out, PATH_MAX * 2, "%s/%s", paths[dir], path);
    } else {
        /* The directory is unknown. The leading "?" keeps the name from matching an absolute root,
           so it is not logged. */
        snprintf(out, PATH_MAX * 2, "?/%s", path);
    }
}

/* Compares leading bytes as they are spelt and follows no symlinks, so the root must be written
   the way the tool's own paths begin. Without a root nothing matches and nothing is logged. */
static int under_root(const char *path)
{
    const char *root = getenv("VASKEL_RECORD_ROOT");
    return root != NULL && strncmp(path, root, strlen(root)) == 0;
}

static unsigned long long inode_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

/* Goes by the name the descriptor was opened as, which for an O_TMPFILE file is its directory. A
   descriptor without an entry in paths, such as a fresh one from dup, does not count. */
static int fd_under_root(int fd) { return fd >= 0 && fd < MAX_FDS && paths[fd] != NULL && under_root(paths[fd]); }

static int opened(int dir, const char *path, int flags, mode_t mode, int (*call)(int, const char *, int, ...))
{
    char full[PATH_MAX * 2];
    resolve(dir, path, full);
    pthread_mutex_lock(&lock);
    struct stat before;
    /* Must be asked before the open, since after an O_CREAT the file is there either way. For
       O_TMPFILE the path names a directory, so no lookup is needed. */
    const int existed = (flags & O_TMPFILE) == O_TMPFILE || fstatat(dir, path, &before, 0) == 0;
    const int fd = call(dir, path, flags, mode);
    if (fd >= 0 && fd < MAX_FDS) {
        free(paths[fd]);
        paths[fd] = strdup(full);
        if (under_root(full)) {
            /* At most one line per open. O_CREAT with O_TRUNC logs creat for a new file and trunc
               to 0 for one that was there; opening an existing file without O_TRUNC changes
               nothing and logs nothing. */
            if ((flags & O_TMPFILE) == O_TMPFILE)
                sayf("tmpfile %llu\n", inode_of(fd));
            else if ((flags & O_CREAT) && !existed)
                sayf("creat %llu %s\n", inode_of(fd), full);
            else if (flags & O_TRUNC)
                sayf("trunc %llu 0\n", inode_of(fd));
        }
    }
    pthread_mutex_unlock(&lock);
    return fd;
}

/* Variadic only to match the type of opened's `call`. The mode is read unconditionally, which
   holds because opened passes one every time. */
static int raw_openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = va_arg(args, mode_t);
    va_end(args);
    return (int)syscall(SYS_openat, dir, path, flags, mode);
}

static mode_t mode_of(int flags, va_list args)
{
    /* Reading an argument the caller never passed is undefined, so the mode is fetched only for
       flags that require one. O_TMPFILE includes the O_DIRECTORY bit, hence the full comparison: a
       plain & would also match an ordinary directory open. */
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened(AT_FDCWD, path, flags, mode, raw_openat);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened(AT_FDCWD, path, flags, mode, raw_openat);
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened(dir, path, flags, mode, raw_openat);
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened(dir, path, flags, mode, raw_openat);
}

/* With _FORTIFY_SOURCE, glibc's headers send two-argument opens whose flags are not compile-time
   constants to these names. They carry no mode, so 0 is passed. */
int __open_2(const char *path, int flags) { return opened(AT_FDCWD, path, flags, 0, raw_openat); }
int __open64_2(const char *path, int flags) { return opened(AT_FDCWD, path, flags, 0, raw_openat); }
int __openat_2(int dir, const char *path, int flags) { return opened(dir, path, flags, 0, raw_openat); }
int __openat64_2(int dir, const char *path, int flags) { return opened(dir, path, flags, 0, raw_openat); }

int close(int fd)
{
    pthread_mutex_lock(&lock);
    if (fd >= 0 && fd < MAX_FDS) {
        /* The entry goes before the real close. Afterwards the kernel may hand the same number to
           an open in another thread, and clearing then would wipe that file's path. */
        free(paths[fd]);
        paths[fd] = NULL;
    }
    pthread_mutex_unlock(&lock);
    return NEXT(close)(fd);
}

static void wrote(int fd, const void *bytes, ssize_t size, long long offset)
{
    /* `size` is the result of the call, so a short write logs only the bytes the kernel took, and
       a failed one returns here before anything can disturb errno. */
    if (size <= 0 || !fd_under_root(fd)) return;
    static const char digits[] = "0123456789abcdef";
    /* Two hex digits per byte, plus 64 for the rest: the word, two numbers of at most 20
       characters, the spaces and the newline. Bytes 4a 0f at offset 512 of inode 7 become "write 7
       512 4a0f". */
    char *text = malloc((size_t)size * 2 + 64);
    if (text == NULL) return;
    int n = snprintf(text, 64, "write %llu %lld ", inode_of(fd), offset);
    for (ssize_t i = 0; i < size; ++i) {
        text[n++] = digits[((const unsigned char *)bytes)[i] >> 4];
        text[n++] = digits[((const unsigned char *)bytes)[i] & 15];
    }
    text[n++] = '\n';
    say(text, (size_t)n);
    free(text);
}

ssize_t write(int fd, const void *bytes, size_t size)
{
    /* Standard input, output and error pass straight through, without lock or log. */
    if (fd <= 2) return NEXT(write)(fd, bytes, size);
    pthread_mutex_lock(&lock);
    /* Read before the write, which moves the position on. The lock keeps other threads' writes
       through this wrapper from moving it in between. */
    const long long offset = lseek(fd, 0, SEEK_CUR);
    const ssize_t done = NEXT(write)(fd, bytes, size);
    wrote(fd, bytes, done, offset);
    pthread_mutex_unlock(&lock);
    return done;
}

ssize_t pwrite(int fd, const void *bytes, size_t size, off_t offset)
{
    pthread_mutex_lock(&lock);
    const ssize_t done = NEXT(pwrite)(fd, bytes, size, offset);
    wrote(fd, bytes, done, offset);
    pthread_mutex_unlock(&lock);
    return done;
}

ssize_t pwrite64(int fd, const void *bytes, size_t size, off_t offset)
{
    pthread_mutex_lock(&lock);
    const ssize_t done = NEXT(pwrite64)(fd, bytes, size, offset);
    wrote(fd, bytes, done, offset);
    pthread_mutex_unlock(&lock);
    return done;
}

static void flushed(int fd, int status)
{
    struct stat st;
    /* A failed flush promises nothing about what reached the disk, so it leaves no line. */
    if (status != 0 || !fd_under_root(fd) || fstat(fd, &st) != 0) return;
    /* A directory is logged by path, because its flush makes names durable; a file by inode,
       because its flush covers bytes whatever the file is called by then. */
    if (S_ISDIR(st.st_mode))
        sayf("fsyncdir %s\n", paths[fd]);
    else
        sayf("fsync %llu\n", (unsigned long long)st.st_ino);
}

int fsync(int fd)
{
    pthread_mutex_lock(&lock);
    const int status = NEXT(fsync)(fd);
    flushed(fd, status);
    pthread_mutex_unlock(&lock);
    return status;
}

int fdatasync(int fd)
{
    pthread_mutex_lock(&lock);
    const int status = NEXT(fdatasync)(fd);
    flushed(fd, status);
    pthread_mutex_unlock(&lock);
    return status;
}

static void truncated(int fd, off_t size, int status)
{
    /* Growing a file is logged just like shrinking it; the line carries the new size. */
    if (status == 0 && fd_under_root(fd)) sayf("trunc %llu %lld\n", inode_of(fd), (long long)size);
}

int ftruncate(int fd, off_t size)
{
    pthread_mutex_lock(&lock);
    const int status = NEXT(ftruncate)(fd, size);
    truncated(fd, size, status);
    pthread_mutex_unlock(&lock);
    return status;
}

int ftruncate64(int fd, off_t size)
{
    pthread_mutex_lock(&lock);
    const int status = NEXT(ftruncate64)(fd, size);
    truncated(fd, size, status);
    pthread_mutex_unlock(&lock);
    return status;
}

/* The wrappers make the real call while evaluating the `status` argument, so it has already
   happened when this runs. resolve only joins strings and works for a name that was just removed.
   The status is handed back for the wrapper to return. */
static int named(const char *what, int dir, const char *path, int status)
{
    char full[PATH_MAX * 2];
    resolve(dir, path, full);
    if (status == 0 && under_root(full)) sayf("%s %s\n", what, full);
    return status;
}

int mkdir(const char *path, mode_t mode)
{
    pthread_mutex_lock(&lock);
    const int status = named("mkdir", AT_FDCWD, path, NEXT(mkdir)(path, mode));
    pthread_mutex_unlock(&lock);
    return status;
}

int mkdirat(int dir, const char *path, mode_t mode)
{
    pthread_mutex_lock(&lock);
    const int status = named("mkdir", dir, path, NEXT(mkdirat)(dir, path, mode));
    pthread_mutex_unlock(&lock);
    return status;
}

int unlink(const char *path)
{
    pthread_mutex_lock(&lock);
    const int status = named("unlink", AT_FDCWD, path, NEXT(unlink)(path));
    pthread_mutex_unlock(&lock);
    return status;
}

int rmdir(const char *path)
{
    pthread_mutex_lock(&lock);
    const int status = named("rmdir", AT_FDCWD, path, NEXT(rmdir)(path));
    pthread_mutex_unlock(&lock);
    return status;
}

int unlinkat(int dir, const char *path, int flags)
{
    pthread_mutex_lock(&lock);
    /* With AT_REMOVEDIR unlinkat acts as rmdir, and is logged as one. */
    const int status =
        named(flags & AT_REMOVEDIR ? "rmdir" : "unlink", dir, path, NEXT(unlinkat)(dir, path, flags));
    pthread_mutex_unlock(&lock);
    return status;
}

static int renamed(int from_dir, const char *from, int to_dir, const char *to, int status)
{
    char a[PATH_MAX * 2], b[PATH_MAX * 2];
    resolve(from_dir, from, a);
    resolve(to_dir, to, b);
    /* One end under the root is enough, so that files moved into or out of the directory are
       recorded too. */
    if (status == 0 && (under_root(a) || under_root(b))) sayf("rename %s %s\n", a, b);
    return status;
}

int rename(const char *from, const char *to)
{
    pthread_mutex_lock(&lock);
    const int status = renamed(AT_FDCWD, from, AT_FDCWD, to, NEXT(rename)(from, to));
    pthread_mutex_unlock(&lock);
    return status;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    pthread_mutex_lock(&lock);
    const int status = renamed(from_dir, from, to_dir, to, NEXT(renameat)(from_dir, from, to_dir, to));
    pthread_mutex_unlock(&lock);
    return status;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    pthread_mutex_lock(&lock);
    const int status = renamed(from_dir, from, to_dir, to, NEXT(renameat2)(from_dir, from, to_dir, to, flags));
    pthread_mutex_unlock(&lock);
    return status;
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    pthread_mutex_lock(&lock);
    const int status = NEXT(linkat)(from_dir, from, to_dir, to, flags);
    char full[PATH_MAX * 2];
    resolve(to_dir, to, full);
    struct stat st;
    /* The inode is looked up through the new name, as the call gives no descriptor of the file. It
       ties the name to earlier lines: a file logged as tmpfile 7 gets its first name with link 7.
       AT_SYMLINK_NOFOLLOW reads the new entry itself, even if that is a symlink. */
    if (status == 0 && under_root(full) && fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
        sayf("link %llu %s\n", (unsigned long long)st.st_ino, full);
    pthread_mutex_unlock(&lock);
    return status;
}
