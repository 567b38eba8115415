#pragma once
// Runs a program of ours (usually the client) as a child process and answers its exit status and
// what it wrote to standard output and error, each captured in a file.
//
//   auto run = zelk::test::run_program(ZELK_BINARY, {"--socket", path, "status"});
//   EXPECT_EQ(run.status, 0) << run.err;

#include <sys/types.h>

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

// Runs `program` with `args` in `cwd` and waits for its end. With `uid`, the child drops to that
// user (and its group, without supplementary groups) before exec.
Run run_program(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& cwd = std::filesystem::current_path(),
                std::optional<uid_t> uid = std::nullopt);

}  // namespace zelk::test
