/*
 * Starts a tool in a chosen directory with its standard output and standard error sent to two
 * in-memory files, waits for it to end, then reads both files back into a ToolResult. The two
 * run_tool overloads differ just in the file action that enters the directory; the template spawn
 * does the rest for both. A run that cannot be set up or started is recorded as a test failure and
 * returns early with status -1. Beside that, slurp and put read and write whole files in binary
 * mode.
 */
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

namespace vaskel_test {

namespace {

// Built on the first call and kept, so a variable the test sets after that does not reach later
// runs.
char **child_environment()
{
    static std::vector<std::string> variables;
    static std::vector<char *> pointers;
    if (pointers.empty()) {
        std::string tsan = "TSAN_OPTIONS=atexit_sleep_ms=0";
        for (char **e = environ; *e != nullptr; ++e) {
            // Options already set are kept and the new one goes last: TSAN_OPTIONS=a=1 becomes
            // TSAN_OPTIONS=a=1:atexit_sleep_ms=0.
            if (std::strncmp(*e, "TSAN_OPTIONS=", 13) == 0)
                tsan = std::string(*e) + ":atexit_sleep_ms=0";
            else
                variables.push_back(*e);
        }
        variables.push_back(tsan);
        // Pointers are taken only once `variables` is complete: a growing vector moves its
        // strings, and the bytes of a short string move with it.
        for (std::string &v : variables) pointers.push_back(v.data());
        pointers.push_back(nullptr);
    }
    return pointers.data();
}

// An anonymous file: nothing of the run's output lands in a directory the
// test looks at.
class Capture {
public:
    explicit Capture(const char *name) : fd_(memfd_create(name, MFD_CLOEXEC)) {}
    ~Capture()
    {
        if (fd_ >= 0) close(fd_);
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    int fd() const { return fd_; }
    std::string text() const
    {
        std::string text;
        char buffer[65536];
        for (off_t at = 0;;) {
            // The child writes through a duplicate that shares this descriptor's offset, so a
            // plain read would start where the writing stopped; pread takes its own position.
            const ssize_t got = pread(fd_, buffer, sizeof buffer, at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return text;
            text.append(buffer, size_t(got));
            at += got;
        }
    }

private:
    int fd_;
};

// posix_spawn rather than fork: a sanitized test process is large, and
// copying its page tables for every run costs a second.
template <typename EnterDirectory>
ToolResult spawn(const std::string &program, const std::vector<std::string> &args, EnterDirectory enter)
{
    ToolResult r;
    const Capture out("stdout"), err("stderr");
    if (out.fd() < 0 || err.fd() < 0) {
        ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
        return r;
    }
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child before the program is executed, so a relative `program` is
    // looked up from the new directory.
    enter(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd(), 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), child_environment());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
        return r;
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(waited, pid) << std::strerror(errno);
    // A tool ended by signal 9 gives 137. When waitpid failed, the status stays -1.
    if (waited == pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = out.text();
    r.err = err.text();
    return r;
}

}  // namespace

ToolResult run_tool(const std::string &program, const std::vector<std::string> &args, const std::string &directory)
{
    return spawn(program, args, [&](posix_spawn_file_actions_t *actions) {
        posix_spawn_file_actions_addchdir_np(actions, directory.c_str());
    });
}

ToolResult run_tool(const std::string &program, const std::vector<std::string> &args, int directory_fd)
{
    return spawn(program, args, [&](posix_spawn_file_actions_t *actions) {
        posix_spawn_file_actions_addfchdir_np(actions, directory_fd);
    });
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void put(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace vaskel_test
