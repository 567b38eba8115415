// zelkd: the daemon's entry. For now it only parses its option table.
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>

#include "zelk/build_info.hpp"

int main(int argc, char** argv) {
  CLI::App app;
  app.name("zelkd");
  app.set_version_flag("--version", std::string(zelk::build_info::kVersion));

  std::string home = "/var/lib/zelk";
  std::string config = "/etc/zelk/zelk.conf";
  std::string socket = "/run/zelk/zelkd.sock";
  std::string user_socket = "/run/zelk/zelkd.user.sock";
  std::string pid_file = "/run/zelk/zelkd.pid";
  std::string bpf_fs = "/sys/fs/bpf";
  std::optional<std::string> btf_custom_path;
  std::string api_base_url = "https://api.zelk.invalid";
  std::string ws_base_url = "wss://gateway.zelk.invalid";
  std::optional<std::string> key;
  app.add_option("--home", home)->option_text("HOME")->capture_default_str();
  app.add_option("--config", config)->option_text("CONFIG")->capture_default_str();
  app.add_option("--socket", socket)->option_text("SOCKET")->capture_default_str();
  app.add_option("--user-socket", user_socket)->option_text("USER_SOCKET")->capture_default_str();
  app.add_option("--pid-file", pid_file)->option_text("PID_FILE")->capture_default_str();
  app.add_option("--bpf-fs", bpf_fs)->option_text("BPF_FS")->capture_default_str();
  app.add_option("--btf-custom-path", btf_custom_path)->option_text("BTF_CUSTOM_PATH");
  app.add_option("--api-base-url", api_base_url)
      ->option_text("API_BASE_URL")
      ->capture_default_str();
  app.add_option("--ws-base-url", ws_base_url)->option_text("WS_BASE_URL")->capture_default_str();
  app.add_option("--key", key)->option_text("KEY");
  for (const char* flag :
       {"--enable-stats", "--disable-transponder", "--no-splash", "--no-map-config",
        "--dump-sym-tab", "--dump-sym-tab-tree", "--dump-hex", "--dump-dyn-obj",
        "--dump-dyn-obj-json", "--dump-btf", "--dump-bpf-obj", "--relaxed-maps", "--debug"}) {
    app.add_flag(flag);
  }
  CLI11_PARSE(app, argc, argv);

  std::cerr << "zelkd: the daemon's service is not available in this build; only the options are "
               "parsed.\n";
  return 1;
}
