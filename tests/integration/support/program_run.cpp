/*
 * Starts child programs, collects what they print, and checks what another user can reach.
 * run_program forks, drops privileges if asked and hands over to exec_program, then reads the
 * captured files back with slurp. copy_for_user places a copy of a program and passes it, then
 * each library ldd lists, to unreachable_by, which tests access in a child that has become that
 * user.
 */
#include "tests/integration/support/program_run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zelk::test {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void exec_program(const std::string& program, const std::vector<std::string>& args) {
  // The array borrows the strings' own buffers, so program and args must live until execv; it ends
  // with the null pointer execv requires.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

std::string run_shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

std::string unreachable_by(const std::filesystem::path& path, uid_t uid, int mode) {
  // Every directory on the way, then the path itself; prepared before the fork, so that the child
  // only calls access(2).
  const std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
  std::vector<std::string> steps;
  std::filesystem::path walked;
  // For /srv/t/prog the steps are "/", "/srv", "/srv/t" and "/srv/t/prog".
  for (const auto& part : absolute.parent_path()) steps.push_back((walked /= part).string());
  steps.push_back(absolute.string());
  int report[2];
  if (::pipe(report) != 0) return "pipe: " + std::string(std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // The answer sent to the parent is a step index and an errno. {-1, 0} means all reachable,
    // {-1, error} that the user switch failed, and {2, error} that the third step was refused.
    int failed[2] = {-1, 0};
    // The user goes last: once setuid has given up root, the group calls would no longer be
    // permitted.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      failed[1] = errno;
    } else {
      for (std::size_t i = 0; i < steps.size() && failed[1] == 0; ++i) {
        // Directories on the way need search permission only; mode applies to the last step alone.
        if (::access(steps[i].c_str(), i + 1 < steps.size() ? X_OK : mode) != 0) {
          failed[0] = static_cast<int>(i);
          failed[1] = errno;
        }
      }
    }
    (void)!::write(report[1], failed, sizeof failed);
    ::_exit(0);
  }
  ::close(report[1]);
  int failed[2] = {-1, 0};
  // The parent has closed its write end, so a child that dies without writing gives end of file
  // here instead of a hang.
  const bool heard = ::read(report[0], failed, sizeof failed) == sizeof failed;
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string user = "user " + std::to_string(uid);
  if (!heard) return user + ": the check of " + absolute.string() + " ended without an answer";
  if (failed[1] == 0) return {};
  if (failed[0] < 0) return "cannot become " + user + ": " + std::strerror(failed[1]);
  return user + " cannot reach " + steps[static_cast<std::size_t>(failed[0])] +
         (static_cast<std::size_t>(failed[0]) + 1 < steps.size()
              ? " on the way to " + absolute.string()
              : "") +
         ": " + std::strerror(failed[1]);
}

std::expected<std::filesystem::path, std::string> copy_for_user(
    const std::filesystem::path& program, const std::filesystem::path& dir, uid_t uid) {
  namespace fs = std::filesystem;
  const fs::path copy = dir / program.filename();
  // Readable and searchable (runnable) by all, written by its owner alone.
  const auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  std::error_code ec;
  fs::permissions(dir, open_to_all, ec);
  // Each step runs only if ec is still clear, so the first error is the one reported.
  if (!ec) fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(copy, open_to_all, ec);
  if (ec)
    return std::unexpected("cannot copy " + program.string() + " to " + copy.string() + ": " +
                           ec.message());
  if (auto why = unreachable_by(copy, uid, X_OK); !why.empty()) return std::unexpected(why);
  // The libraries it loads, as the dynamic linker finds them: "name => /path (address)" or
  // "/path (address)" for the linker itself.
  std::istringstream libraries(run_shell("ldd '" + copy.string() + "' 2>/dev/null"));
  for (std::string line; std::getline(libraries, line);) {
    const auto arrow = line.find("=> ");
    // Searching from the arrow skips the name before it: "libc.so.6 => /lib/libc.so.6 (0x7f00)"
    // gives "/lib/libc.so.6". A line without a slash, such as the one for linux-vdso, names no
    // file and is skipped.
    const auto start = line.find('/', arrow == std::string::npos ? 0 : arrow);
    if (start == std::string::npos) continue;
    const auto end = line.find(" (", start);
    const fs::path library =
        line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto why = unreachable_by(library, uid, R_OK); !why.empty())
      return std::unexpected(why + " (a library of " + copy.string() + ")");
  }
  return copy;
}

Run run_program(const std::string& program, const std::vector<std::string>& args,
                const std::filesystem::path& cwd, std::optional<uid_t> uid) {
  // Static, so one directory serves all runs.
  static TempDir capture("zelk-run-out");
  // Files of this run's own: runs side by side (calls a test makes at once) never write over each
  // other's output.
  static std::atomic<unsigned> runs{0};
  const std::string run = std::to_string(runs++);
  const std::filesystem::path out = capture / ("out-" + run);
  const std::filesystem::path err = capture / ("err-" + run);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before the user switch: the child keeps writing through these descriptors even where
    // the new user could not open the files.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0))
      ::_exit(125);
    // Happens after the switch, so that user must be able to enter cwd, and a relative program
    // path is resolved from there. Setup failures end with 125 or 126, a failed exec with 127.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    exec_program(program, args);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status passes through unchanged; a child ended by SIGKILL (9) gives 137.
  Run ran{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(out), slurp(err)};
  std::error_code ec;
  std::filesystem::remove(out, ec);
  std::filesystem::remove(err, ec);
  return ran;
}

}  // namespace zelk::test
