#pragma once
// Runs a program of ours (usually the client) as a child process and answers its exit status and
// what it wrote to standard output and error, each captured in a file.
//
//   auto run = zelk::test::run_program(ZELK_BINARY, {"--socket", path, "status"});
//   EXPECT_EQ(run.status, 0) << run.err;

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk::test {

struct Run {
  int status = -1;  // the exit status, or 128 plus the signal that ended the program
  std::string out;
  std::string err;
};

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// In a child process: replaces it with `program` given `args`, or ends it with status 127.
[[noreturn]] void exec_program(const std::string& program, const std::vector<std::string>& args);

// Runs a shell command line and answers what it wrote to standard output (empty when it cannot be
// started).
std::string run_shell(const std::string& command);

// A copy of `program` that user `uid` can run, made in `dir` (a directory of the test's own, opened
// for all to search): the build tree may lie where only its owner goes (a home of mode 0700). Fails
// with the path that user cannot reach on the way to the copy or to a library it loads, and why.
std::expected<std::filesystem::path, std::string> copy_for_user(
    const std::filesystem::path& program, const std::filesystem::path& dir, uid_t uid);

// Empty when user `uid` (with its own group and no other) can reach `path` for `mode` (as
// access(2)), else the first directory on the way, or the path itself, that it cannot, and why.
std::string unreachable_by(const std::filesystem::path& path, uid_t uid, int mode);

// Runs `program` with `args` in `cwd` and waits for its end. With `uid`, the child drops to that
// user (and its group, without supplementary groups) before exec.
Run run_program(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& cwd = std::filesystem::current_path(),
                std::optional<uid_t> uid = std::nullopt);

}  // namespace zelk::test
