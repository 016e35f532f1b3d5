// Runs a built command-line tool as its users do: in a directory of the
// test's choosing, with its standard output, standard error and exit status
// captured.
#pragma once

#include <string>
#include <vector>

namespace vaskel_test {

struct ToolResult {
    int status = -1;  // exit status, 128 + the signal that ended it, -1 when it did not start
    std::string out, err;
};

// Runs `program` with `args` in `directory`. The environment is the test's,
// except that ThreadSanitizer is told not to wait at exit for the library's
// worker threads, which stay up: a second per run otherwise.
ToolResult run_tool(const std::string &program, const std::vector<std::string> &args, const std::string &directory);

// The same in the directory open as `directory_fd`, which may be one that no
// path reaches: deeper than PATH_MAX, or removed.
ToolResult run_tool(const std::string &program, const std::vector<std::string> &args, int directory_fd);

// The bytes of a file a run left (empty when there is none), and a file
// made or replaced with `bytes`.
std::string slurp(const std::string &path);
void put(const std::string &path, const std::string &bytes);

}  // namespace vaskel_test
