/*
 * Checks the two synchronous helpers of the service task: the configuration made from a start
 * record and the removal of a socket file. The configuration tests compare values alone, so the
 * paths they name need not exist. The removal test works in a temporary directory that holds a
 * socket, a regular file, a directory and a symbolic link. The service_task coroutine is not run
 * here.
 */
#include "daemon/init/service_task.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cstring>
#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace zelkd::init {
namespace {

namespace fs = std::filesystem;

TEST(MakeServiceConfig, EveryOptionReachesItsRecord) {
  // Designated initializers must follow the order of the members in ServiceStart, so a new option
  // goes in at its declared place. The two URLs differ in scheme and port, so that exchanging them
  // would show.
  ServiceStart start{
      .home = "/srv/zelk",
      .socket = "/r.sock",
      .user_socket = "/u.sock",
      .package_read_deadline = std::chrono::milliseconds(1234),
      .key = "secret-key",
      .enable_stats = true,
      .disable_transponder = true,
      .bpf_loader =
          {
              .bpf_fs = "/bpf",
              .btf_custom_path = "/vmlinux.btf",
              .dump_sym_tab = true,
              .dump_sym_tab_tree = false,
              .dump_hex = true,
              .dump_dyn_obj = false,
              .dump_dyn_obj_json = true,
              .dump_btf = false,
              .dump_bpf_obj = true,
              .debug = true,
              .relaxed_maps = true,
          },
      .api_base_url = boost::urls::url(*boost::urls::parse_absolute_uri("http://127.0.0.1:81")),
      .ws_base_url = boost::urls::url(*boost::urls::parse_absolute_uri("ws://127.0.0.1:82")),
  };
  const auto config = make_service_config(start);
  EXPECT_TRUE(config.enable_stats);
  EXPECT_EQ(config.transponder_config.api_base_url.buffer(), "http://127.0.0.1:81");
  EXPECT_EQ(config.transponder_config.ws_base_url.buffer(), "ws://127.0.0.1:82");
  EXPECT_TRUE(config.transponder_config.disable_transponder);
  EXPECT_EQ(config.whoami_manager_config->api_base_url.buffer(), "http://127.0.0.1:81");
  EXPECT_EQ(config.whoami_manager_config->directory, fs::path("/srv/zelk/whoami"));
  // An optional equals a plain value only when it holds one, so this also proves the key present.
  EXPECT_EQ(config.whoami_manager_config->auth_key, "secret-key");
  EXPECT_EQ(config.blobs_manager_config.storage_path, fs::path("/srv/zelk/blobs"));
  // ASSERT leaves the test on a null pointer, which the next line would dereference.
  ASSERT_TRUE(config.blobs_manager_config.package_reads);
  EXPECT_EQ(config.blobs_manager_config.package_reads->deadline(), std::chrono::milliseconds(1234));
  const auto& loader = config.bpf_loader_config;
  EXPECT_EQ(loader.bpf_fs, fs::path("/bpf"));
  EXPECT_EQ(loader.btf_custom_path, fs::path("/vmlinux.btf"));
  // The dump flags alternate between true and false, so two neighbours exchanged on the way would
  // show. A failure prints the index: 1 stands for dump_sym_tab_tree.
  const std::vector<std::pair<bool, bool>> flags = {
      {loader.dump_sym_tab, true},  {loader.dump_sym_tab_tree, false}, {loader.dump_hex, true},
      {loader.dump_dyn_obj, false}, {loader.dump_dyn_obj_json, true},  {loader.dump_btf, false},
      {loader.dump_bpf_obj, true},  {loader.relaxed_maps, true},       {loader.debug, true},
  };
  for (std::size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i].first, flags[i].second) << i;
}

TEST(MakeServiceConfig, AbsentOptionalsStayAbsent) {
  // Without a key the whoami record still exists and only its auth_key is empty. A relative home
  // stays relative, so "rel" gives "rel/blobs".
  ServiceStart start{.home = "rel"};
  const auto config = make_service_config(start);
  ASSERT_TRUE(config.whoami_manager_config.has_value());
  EXPECT_FALSE(config.whoami_manager_config->auth_key.has_value());
  EXPECT_FALSE(config.bpf_loader_config.btf_custom_path.has_value());
  EXPECT_EQ(config.blobs_manager_config.storage_path, fs::path("rel/blobs"));
}

// The bind creates the file and closing the descriptor leaves it behind, so the test gets a socket
// file that nobody serves. The function must return void, because a failing ASSERT_EQ leaves it
// with a plain return.
void make_socket_file(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, so the zeroed last byte ends the path whatever its
  // length.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST(RemoveSocketFile, OnlyASocketIsRemoved) {
  zelk::test::TempDir dir("zelk-sock");
  make_socket_file(dir / "s.sock");
  const fs::path regular = dir.write("regular", "data");
  fs::create_directory(dir / "directory");
  fs::create_symlink(dir / "s.sock", dir / "link");

  struct Case {
    fs::path path;
    // Success is a default error_code, value 0 in the system category. A zero in the generic
    // category would not compare equal to it.
    std::error_code expected;
    bool stays;
  };
  // The link comes first, while its target still exists: a removal that followed links would see a
  // socket there and not refuse. The missing path has `stays` false because nothing was there
  // before the call either.
  const std::vector<Case> cases = {
      {dir / "link", std::make_error_code(std::errc::not_a_socket), true},
      {dir / "s.sock", {}, false},
      {dir / "missing", std::make_error_code(std::errc::no_such_file_or_directory), false},
      {regular, std::make_error_code(std::errc::not_a_socket), true},
      {dir / "directory", std::make_error_code(std::errc::not_a_socket), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remove_socket_file(c.path.string()), c.expected) << c.path;
    // symlink_status looks at the entry itself, so for the link it reports the link and not the
    // socket behind it.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.stays) << c.path;
  }
}

}  // namespace
}  // namespace zelkd::init
