/*
 * Checks how a configuration document becomes a `Config`, from bare text up to a file read on a
 * runtime. The first two tests feed tables of TOML text to `from_toml` and compare the whole
 * result or the whole error message. The next three go through `try_from_path`, where `block_on`
 * drives the coroutine, and tell read faults from parse faults. One of them uses a FIFO and a
 * second thread to show that waiting for the file does not hold up the runtime thread. The last
 * test applies parsed documents to an option record and looks at which defaults survive.
 */
#include "common/objects/config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <thread>

#include "common/objects/config/mapper.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/timer.hpp"
#include "tests/support/temp_dir.hpp"

namespace common::objects::config {
namespace {

// One accepted document. `expected` is compared as a whole, so a key that is set without being
// listed here fails the row as surely as a wrong value.
struct Ok {
  const char* name;
  const char* toml;
  Config expected;
};

// Array forms fill the fields by position, in the order the structs declare them. `Service` takes
// nine elements that way: `package_index` is declared last and has no position, so the tenth
// element "/i" is passed over and the field stays empty. A section that is present but empty also
// differs from an absent one: "[auth]" gives an engaged `Auth{}`, while the empty file gives
// `Config{}`.
TEST(ConfigFromToml, ReadsSectionsInEveryAcceptedForm) {
  const Ok cases[] = {
      {"empty file", "", Config{}},
      {"only service.debug", "[service]\ndebug = true\n", Config{{}, {}, Service{.debug = true}}},
      {"empty auth table", "[auth]\n", Config{{}, Auth{}, {}}},
      {"false overrides", "[service]\nenable_stats = false\n",
       Config{{}, {}, Service{.enable_stats = false}}},
      {"unknown keys and tables ignored",
       "top = 1\n[service]\nhome = \"/h\"\ncolour = 7\n[extra]\nx = [1, 2]\n",
       Config{{}, {}, Service{.home = "/h"}}},
      {"env standard table", "[env]\napi_url = \"https://a\"\nws_url = \"wss://w\"\n",
       Config{Env{"https://a", "wss://w", {}}, {}, {}}},
      {"env inline table", "env = { api_url = \"https://a\", ws_url = \"wss://w\" }\n",
       Config{Env{"https://a", "wss://w", {}}, {}, {}}},
      {"env array form", "env = [\"https://a\", \"wss://w\", \"https://c\"]\n",
       Config{Env{"https://a", "wss://w", "https://c"}, {}, {}}},
      {"elements past the fields ignored", "auth = [\"k\", 5, true]\n", Config{{}, Auth{"k"}, {}}},
      {"service array form",
       "service = [\"/h\", \"/s\", \"/u\", \"/b\", \"/btf\", \"/p\", true, false, true]\n",
       Config{{}, {}, Service{"/h", "/s", "/u", "/b", "/btf", "/p", true, false, true}}},
      {"the package index by its key only", "[service]\npackage_index = \"/i\"\n",
       Config{{}, {}, Service{.package_index = "/i"}}},
      {"the array form without the package index",
       "service = [\"/h\", \"/s\", \"/u\", \"/b\", \"/btf\", \"/p\", true, false, true, \"/i\"]\n",
       Config{{}, {}, Service{"/h", "/s", "/u", "/b", "/btf", "/p", true, false, true}}},
      {"texts kept as written",
       "[auth]\nkey = \"  spaced \"\n[service]\nhome = \"rel/home\"\nbpf_fs = \"~/x\"\n",
       Config{{}, Auth{"  spaced "}, Service{.home = "rel/home", .bpf_fs = "~/x"}}},
      {"all sections",
       "[env]\ncode_url = \"https://c\"\n[auth]\nkey = \"k\"\n[service]\nsocket = "
       "\"/s\"\nuser_socket = "
       "\"/u\"\npid_file = \"/p\"\nbtf_custom_path = \"/btf\"\nrelaxed_maps = true\n",
       Config{Env{.code_url = "https://c"}, Auth{"k"},
              Service{.socket = "/s",
                      .user_socket = "/u",
                      .btf_custom_path = "/btf",
                      .pid_file = "/p",
                      .relaxed_maps = true}}},
  };
  for (const auto& c : cases) {
    auto r = Config::from_toml(c.toml);
    // Stops at the first refused row, since `*r` below may not be read when `r` holds an error.
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

// One refused document. With `prefix_only` set, `expected` holds just the fixed sentence in front
// of the TOML reader's own wording.
struct Bad {
  const char* name;
  const char* toml;
  const char* expected;  // the full message, or its start when `prefix_only`
  bool prefix_only = false;
};

// The position in a message is that of the value, not of the key, and both numbers count from 1.
// In "relaxed_maps = 1" the key takes columns 1 to 12 and " = " takes 13 to 15, so the fault is at
// column 16. For an array that is too short the position is its opening bracket (column 8 in "auth
// = []"); for a wrong element it is the element itself (column 9 in "auth = [1]").
TEST(ConfigFromToml, RefusesTheWholeFileOnAnyFault) {
  const Bad cases[] = {
      {"integer for a boolean", "[service]\nhome = \"/h\"\nrelaxed_maps = 1\n",
       "Failed to parse the configuration file. Received error: invalid type: integer, expected a "
       "boolean for key "
       "`service.relaxed_maps` at line 3 column 16"},
      {"string for a boolean", "[service]\nenable_stats = \"true\"\n",
       "Failed to parse the configuration file. Received error: invalid type: string, expected a "
       "boolean for key "
       "`service.enable_stats` at line 2 column 16"},
      {"boolean for a text", "[env]\napi_url = true\n",
       "Failed to parse the configuration file. Received error: invalid type: boolean, expected a "
       "string for key "
       "`env.api_url` at line 2 column 11"},
      {"wrong type inside an array form", "auth = [1]\n",
       "Failed to parse the configuration file. Received error: invalid type: integer, expected a "
       "string for key "
       "`auth.key` at line 1 column 9"},
      {"short env array", "env = [\"a\", \"b\"]\n",
       "Failed to parse the configuration file. Received error: invalid length 2, expected struct "
       "Env with 3 "
       "elements for key `env` at line 1 column 7"},
      {"empty auth array", "auth = []\n",
       "Failed to parse the configuration file. Received error: invalid length 0, expected struct "
       "Auth with 1 "
       "element for key `auth` at line 1 column 8"},
      {"short service array", "service = [\"/h\"]\n",
       "Failed to parse the configuration file. Received error: invalid length 1, expected struct "
       "Service with 9 "
       "elements for key `service` at line 1 column 11"},
      {"section of the wrong kind", "service = \"all\"\n",
       "Failed to parse the configuration file. Received error: invalid type: string, expected "
       "struct Service for "
       "key `service` at line 1 column 11"},
      {"duplicate key", "[auth]\nkey = \"a\"\nkey = \"b\"\n",
       "Failed to parse the configuration file. Received error: ", true},
      {"duplicate table", "[env]\n[env]\n",
       "Failed to parse the configuration file. Received error: ", true},
      {"not TOML", "[service\ndebug = true\n",
       "Failed to parse the configuration file. Received error: ", true},
  };
  for (const auto& c : cases) {
    auto r = Config::from_toml(c.toml);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::TomlError) << c.name;
    // Syntax faults and duplicates are worded by the TOML reader, so these rows pin the leading
    // sentence and the presence of a line and a column, not the numbers.
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().display().starts_with(c.expected))
          << c.name << ": " << r.error().display();
      EXPECT_NE(r.error().display().find("line "), std::string::npos)
          << c.name << ": " << r.error().display();
      EXPECT_NE(r.error().display().find("column "), std::string::npos)
          << c.name << ": " << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), c.expected) << c.name;
    }
  }
}

// Covers the read faults one by one. The expected texts carry the system's error numbers, which
// keeps ENOENT (2) apart from ENOTDIR (20) and EISDIR (21); of these, ENOENT alone makes
// `file_missing()` true.
TEST(ConfigReadFile, ReadsAFileAndReportsIoFaults) {
  zelk::test::TempDir dir;
  common::sync::Runtime runtime(
      common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  // Runs one read to its end on the shared runtime. The path is handed over as a string of its
  // own, so the coroutine does not depend on the caller's `path`.
  const auto read_file = [&runtime](const std::filesystem::path& path) {
    return runtime.block_on(Config::try_from_path(path.string()));
  };
  auto good = dir.write("zelk.conf", "[auth]\nkey = \"k\"\n");
  auto read = read_file(good);
  ASSERT_TRUE(read) << read.error().display();
  // Compares the optional with a plain value, which is false for an empty optional, so a lost
  // section fails here without being dereferenced.
  EXPECT_EQ(read->auth, Auth{"k"});

  // Only a path with no file at all counts as missing: a file that is there but unusable never
  // passes for an absent one.
  struct Case {
    // `detail` is the read error's text, which follows the fixed sentence in the message. In the
    // two rows with bad bytes, 0xe9 is followed by a quote instead of a continuation byte, and
    // 0xc0 0xaf spells "/" in two bytes where one is required. The second pair sits in a TOML
    // comment, so the check has to cover the whole text and not just the values.
    const char* name;
    std::filesystem::path path;
    const char* detail;
    bool missing;
  } cases[] = {
      {"missing", dir / "absent.conf", "No such file or directory (os error 2)", true},
      {"missing directory", dir / "absent/zelk.conf", "No such file or directory (os error 2)",
       true},
      {"directory", dir.path(), "Is a directory (os error 21)", false},
      {"below a regular file", good / "zelk.conf", "Not a directory (os error 20)", false},
      {"not UTF-8", dir.write("latin1.conf", "[auth]\nkey = \"caf\xe9\"\n"),
       "stream did not contain valid UTF-8", false},
      {"overlong UTF-8", dir.write("overlong.conf", "# \xc0\xaf\n"),
       "stream did not contain valid UTF-8", false},
  };
  for (const auto& c : cases) {
    auto r = read_file(c.path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::IoError) << c.name;
    EXPECT_EQ(r.error().display(),
              std::string("Failed to read the configuration file. Received error: ") + c.detail)
        << c.name;
    EXPECT_EQ(r.error().file_missing(), c.missing) << c.name;
  }
  // The file exists and reads well but does not parse, so `file_missing()` must be false for a
  // `TomlError` too. Otherwise a broken file at the default path could be taken for an absent one.
  auto unparsable = read_file(dir.write("bad.conf", "[service]\ndebug = 1\n"));
  ASSERT_FALSE(unparsable);
  EXPECT_FALSE(unparsable.error().file_missing());

  // The counterpart of the refused bytes: a two-byte and a four-byte sequence, both well formed,
  // must come through unchanged.
  auto utf8 = read_file(dir.write("utf8.conf", "[auth]\nkey = \"caf\xc3\xa9 \xf0\x9f\x94\x91\"\n"));
  ASSERT_TRUE(utf8) << utf8.error().display();
  EXPECT_EQ(utf8->auth->key, "caf\xc3\xa9 \xf0\x9f\x94\x91");
}

// Follows a good, a missing and an unparsable file through the same call. The error kind shows
// which stage failed: `IoError` for the read, `TomlError` for the parse.
TEST(ConfigTryFromPath, ReadsOnTheRuntime) {
  zelk::test::TempDir dir;
  const auto path = dir.write("zelk.conf", "env = { api_url = \"https://api\" }\n").string();
  common::sync::Runtime runtime(
      common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});

  auto read = runtime.block_on(Config::try_from_path(path));
  ASSERT_TRUE(read) << read.error().display();
  // The whole section is compared, so the two URLs that the inline table leaves out must still be
  // empty.
  EXPECT_EQ(read->env, (Env{.api_url = "https://api"}));

  auto missing = runtime.block_on(Config::try_from_path((dir / "none.conf").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::IoError);

  auto bad = runtime.block_on(
      Config::try_from_path(dir.write("bad.conf", "[service]\ndebug = 1\n").string()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ConfigError::Kind::TomlError);
}

// The file is opened and read on the blocking pool: with one runtime thread, a task on the runtime
// still runs while the open waits on a FIFO that has no writer yet.
TEST(ConfigTryFromPath, OpensAndReadsOffTheRuntimeThreads) {
  zelk::test::TempDir dir;
  const auto fifo = dir / "zelk.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  common::sync::Runtime runtime(
      common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});

  // Atomic because a task on the runtime sets it while the writer thread polls it.
  std::atomic<bool> runtime_ran{false};
  std::atomic<bool> seen_before_writing{false};
  // The thread uses the test's locals by reference, so it has to be joined before they go out of
  // scope.
  std::thread writer([&] {
    // Give up waiting after minutes, far past what a loaded machine needs, so a read on the
    // runtime thread fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!runtime_ran && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken before the FIFO is opened for writing. If the wait above ended by the deadline instead
    // of the flag, this stores false and the test fails further down.
    seen_before_writing = runtime_ran.load();
    int fd = -1;
    // Gets two more minutes past the first deadline, so a slow first wait does not use up the time
    // for finding the reader.
    while (fd < 0 && std::chrono::steady_clock::now() < deadline + std::chrono::minutes(2)) {
      // O_NONBLOCK makes the open return at once when there is no reader; a blocking open would
      // wait inside the call, where the deadline could not end it.
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until the reader opens
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) return;
    const std::string_view text = "[service]\ndebug = true\n";
    // The 23 bytes are far below PIPE_BUF, so they go into the pipe in one piece. The close that
    // follows is what gives the reader its end of file; until then it would wait for more.
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  });

  // The coroutine lambda is a temporary, and its captures live in that object rather than in the
  // coroutine. It lasts until the end of this full expression, and `block_on` returns within it,
  // so the references stay valid throughout.
  auto read = runtime.block_on([&]() -> boost::asio::awaitable<std::expected<Config, ConfigError>> {
    // Spawned on the coroutine's own executor, so the task needs the same single runtime thread
    // that awaits the read.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [&]() -> boost::asio::awaitable<void> {
          // The pause gives the read time to reach its open before the flag is set. Resuming
          // afterwards takes a free runtime thread, which a blocking open on that thread would
          // deny.
          co_await common::sync::sleep(std::chrono::milliseconds(20));
          runtime_ran = true;
        },
        boost::asio::detached);
    co_return co_await Config::try_from_path(fifo.string());
  }());
  // Comes before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process. The join also makes sure that `seen_before_writing`
  // has its final value.
  writer.join();
  EXPECT_TRUE(seen_before_writing);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->service, Service{.debug = true});
}

// A program's option record as the daemon and the client keep theirs: the file wins only where it
// has a key.
struct Options : ConfigMapper {
  std::string home = "/var/lib/zelk";
  bool enable_stats = true;  // as if given on the command line
  std::optional<std::string> key;
  // Presence is tested at two levels, the section and then the key. The test on `enable_stats`
  // asks whether the key is there, not what it says, so "enable_stats = false" does replace a true
  // option.
  void map_config(const Config& config) override {
    if (config.service) {
      if (config.service->home) home = *config.service->home;
      if (config.service->enable_stats) enable_stats = *config.service->enable_stats;
    }
    if (config.auth && config.auth->key) key = config.auth->key;
  }
};

// An empty document must leave the defaults alone. In the second one `[service]` is present
// without `home`, and `[auth]` without `key`, so a section's presence by itself must not reset an
// option.
TEST(ConfigMapper, OverridesOnlyPresentKeys) {
  Options untouched;
  untouched.map_config(*Config::from_toml(""));
  EXPECT_EQ(untouched.home, "/var/lib/zelk");
  EXPECT_TRUE(untouched.enable_stats);

  Options mapped;
  mapped.map_config(*Config::from_toml("[service]\nenable_stats = false\n[auth]\n"));
  EXPECT_EQ(mapped.home, "/var/lib/zelk");
  EXPECT_FALSE(mapped.enable_stats);
  EXPECT_FALSE(mapped.key);
}

}  // namespace
}  // namespace common::objects::config
