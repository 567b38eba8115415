// A stand-in GPU management library for tests, built as libnvidia-ml.so.1. It exports the calls the
// daemon makes and answers them from a scenario file named by ZELK_FAKE_NVML, read afresh on every
// call so a test can change the GPUs between two queries while the library stays loaded. When
// ZELK_FAKE_NVML_LOG names a file, every call appends its function name there as one line.
//
// Scenario: one "key value" per line, "#" starts a comment line; texts take \xNN and \\ escapes.
//   init.rc 0            return code of the initialisation (default 0)
//   device PATH          a device node the initialisation opens for reading and writing, as the
//                        real library opens the driver's control device: a refusal by permission
//                        fails it with the no-permission code; a node no driver serves (no such
//                        device) counts as reached, since the stand-in is its driver
//   count 2              the device count (default 0); count.rc its return code
//   gpuN.handle.rc 15    handle lookup of index N fails
//   gpuN.uuid, gpuN.name               texts (at most 95 bytes are answered)
//   gpuN.index, .board_id, .power, .energy, .temperature        numbers
//   gpuN.fans 30,40      speeds, one per fan (empty: no fans); gpuN.fanK.rc fails fan K
//   gpuN.fan_count 9     the number of fans announced, whatever gpuN.fans lists
//   gpuN.utilization 55,20             GPU and memory rates
//   gpuN.compute / gpuN.graphics pid:memory:gpu_instance:compute_instance,...   ("-": not
//   available) gpuN.compute.grow 3  processes that appear between the counting call and the reading
//   call gpuN.samples pid:timestamp:sm:mem:enc:dec,...   only those newer than the caller's time
//   stamp
//                        are answered; none gives the not-found code
//   gpuN.<call>.rc       return code of one call: uuid name index board_id power energy fans
//                        temperature utilization compute graphics samples
// Built a second time with ZELK_FAKE_NVML_PARTIAL, without the energy and fan-speed calls, as an
// older driver would be.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSuccess = 0;
constexpr int kInvalidArgument = 2;
constexpr int kNoPermission = 4;
constexpr int kNotFound = 6;
constexpr int kInsufficientSize = 7;

struct Utilization {
  unsigned int gpu;
  unsigned int memory;
};

struct Sample {
  unsigned int pid;
  unsigned long long time_stamp;
  unsigned int sm;
  unsigned int mem;
  unsigned int enc;
  unsigned int dec;
};

struct ProcessInfo {
  unsigned int pid;
  unsigned long long used_gpu_memory;
  unsigned int gpu_instance_id;
  unsigned int compute_instance_id;
};

using Device = void*;

std::string unescape(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 1 < in.size() && in[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (in[i] == '\\' && i + 3 < in.size() && in[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::strtoul(in.substr(i + 2, 2).c_str(), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

class Scenario {
 public:
  static Scenario load() {
    Scenario s;
    const char* path = std::getenv("ZELK_FAKE_NVML");
    if (!path) return s;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const auto space = line.find(' ');
      if (space == std::string::npos) {
        s.values_[line] = "";
      } else {
        s.values_[line.substr(0, space)] = line.substr(space + 1);
      }
    }
    return s;
  }

  std::optional<std::string> text(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return unescape(it->second);
  }
  unsigned long long number(const std::string& key, unsigned long long fallback = 0) const {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : std::strtoull(it->second.c_str(), nullptr, 0);
  }
  int rc(const std::string& key) const { return static_cast<int>(number(key + ".rc", 0)); }
  // A comma-separated list of colon-separated numbers; "-" stands for all bits set.
  std::vector<std::vector<unsigned long long>> rows(const std::string& key) const {
    std::vector<std::vector<unsigned long long>> out;
    auto it = values_.find(key);
    if (it == values_.end()) return out;
    std::stringstream items(it->second);
    std::string item;
    while (std::getline(items, item, ',')) {
      if (item.empty()) continue;
      std::vector<unsigned long long> row;
      std::stringstream fields(item);
      std::string f;
      while (std::getline(fields, f, ':')) {
        row.push_back(f == "-" ? ~0ULL : std::strtoull(f.c_str(), nullptr, 0));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  std::map<std::string, std::string> values_;
};

void log_call(const char* name) {
  const char* path = std::getenv("ZELK_FAKE_NVML_LOG");
  if (!path) return;
  if (std::FILE* f = std::fopen(path, "ae")) {
    std::fprintf(f, "%s\n", name);
    std::fclose(f);
  }
}

// Handles are the index plus one, so that no handle is null.
Device handle_of(unsigned int index) {
  return reinterpret_cast<Device>(static_cast<std::uintptr_t>(index) + 1);
}

std::string gpu(Device device) {
  return "gpu" + std::to_string(reinterpret_cast<std::uintptr_t>(device) - 1) + ".";
}

template <typename T>
int answer_number(const char* call, Device device, const char* key, T* out) {
  log_call(call);
  const Scenario s = Scenario::load();
  const std::string k = gpu(device) + key;
  if (int rc = s.rc(k)) return rc;
  if (!out) return kInvalidArgument;
  *out = static_cast<T>(s.number(k));
  return kSuccess;
}

int answer_text(const char* call, Device device, const char* key, char* out, unsigned int length) {
  log_call(call);
  const Scenario s = Scenario::load();
  const std::string k = gpu(device) + key;
  if (int rc = s.rc(k)) return rc;
  if (!out || length == 0) return kInvalidArgument;
  const std::string text = s.text(k).value_or("");
  if (text.size() >= length) return kInsufficientSize;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return kSuccess;
}

int answer_processes(const char* call, Device device, const char* key, unsigned int* count,
                     ProcessInfo* out) {
  log_call(call);
  const Scenario s = Scenario::load();
  const std::string k = gpu(device) + key;
  if (int rc = s.rc(k)) return rc;
  if (!count) return kInvalidArgument;
  const auto rows = s.rows(k);
  const auto n = static_cast<unsigned int>(rows.size());
  if (!out) {
    const auto grow = static_cast<unsigned int>(s.number(k + ".grow"));
    const unsigned int announced = n > grow ? n - grow : 0;
    *count = announced;
    return announced == 0 ? kSuccess : kInsufficientSize;
  }
  if (*count < n) {
    *count = n;
    return kInsufficientSize;
  }
  for (unsigned int i = 0; i < n; ++i) {
    const auto& r = rows[i];
    out[i] = ProcessInfo{static_cast<unsigned int>(r.at(0)), r.at(1),
                         static_cast<unsigned int>(r.at(2)), static_cast<unsigned int>(r.at(3))};
  }
  *count = n;
  return kSuccess;
}

}  // namespace

extern "C" {

int nvmlInit_v2() {
  log_call("nvmlInit_v2");
  const Scenario s = Scenario::load();
  if (const auto device = s.text("device")) {
    const int fd = ::open(device->c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    if (fd < 0 && (errno == EPERM || errno == EACCES)) return kNoPermission;
  }
  return static_cast<int>(s.number("init.rc"));
}

int nvmlShutdown() {
  log_call("nvmlShutdown");
  return kSuccess;
}

int nvmlDeviceGetCount_v2(unsigned int* count) {
  log_call("nvmlDeviceGetCount_v2");
  const Scenario s = Scenario::load();
  if (int rc = s.rc("count")) return rc;
  if (!count) return kInvalidArgument;
  *count = static_cast<unsigned int>(s.number("count"));
  return kSuccess;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, Device* device) {
  log_call("nvmlDeviceGetHandleByIndex_v2");
  const Scenario s = Scenario::load();
  if (int rc = s.rc("gpu" + std::to_string(index) + ".handle")) return rc;
  if (!device) return kInvalidArgument;
  *device = handle_of(index);
  return kSuccess;
}

int nvmlDeviceGetUUID(Device device, char* out, unsigned int length) {
  return answer_text("nvmlDeviceGetUUID", device, "uuid", out, length);
}

int nvmlDeviceGetName(Device device, char* out, unsigned int length) {
  return answer_text("nvmlDeviceGetName", device, "name", out, length);
}

int nvmlDeviceGetIndex(Device device, unsigned int* out) {
  return answer_number("nvmlDeviceGetIndex", device, "index", out);
}

int nvmlDeviceGetBoardId(Device device, unsigned int* out) {
  return answer_number("nvmlDeviceGetBoardId", device, "board_id", out);
}

int nvmlDeviceGetPowerUsage(Device device, unsigned int* out) {
  return answer_number("nvmlDeviceGetPowerUsage", device, "power", out);
}

#ifndef ZELK_FAKE_NVML_PARTIAL
int nvmlDeviceGetTotalEnergyConsumption(Device device, unsigned long long* out) {
  return answer_number("nvmlDeviceGetTotalEnergyConsumption", device, "energy", out);
}
#endif

int nvmlDeviceGetNumFans(Device device, unsigned int* out) {
  log_call("nvmlDeviceGetNumFans");
  const Scenario s = Scenario::load();
  const std::string k = gpu(device) + "fans";
  if (int rc = s.rc(k)) return rc;
  if (!out) return kInvalidArgument;
  *out = static_cast<unsigned int>(s.number(gpu(device) + "fan_count", s.rows(k).size()));
  return kSuccess;
}

#ifndef ZELK_FAKE_NVML_PARTIAL
int nvmlDeviceGetFanSpeed_v2(Device device, unsigned int fan, unsigned int* speed) {
  log_call("nvmlDeviceGetFanSpeed_v2");
  const Scenario s = Scenario::load();
  if (int rc = s.rc(gpu(device) + "fan" + std::to_string(fan))) return rc;
  const auto fans = s.rows(gpu(device) + "fans");
  if (!speed || fan >= fans.size()) return kInvalidArgument;
  *speed = static_cast<unsigned int>(fans[fan].at(0));
  return kSuccess;
}
#endif

int nvmlDeviceGetTemperature(Device device, int sensor, unsigned int* out) {
  if (sensor != 0) return kInvalidArgument;
  return answer_number("nvmlDeviceGetTemperature", device, "temperature", out);
}

int nvmlDeviceGetUtilizationRates(Device device, Utilization* out) {
  log_call("nvmlDeviceGetUtilizationRates");
  const Scenario s = Scenario::load();
  const std::string k = gpu(device) + "utilization";
  if (int rc = s.rc(k)) return rc;
  const auto rows = s.rows(k);
  if (!out) return kInvalidArgument;
  std::vector<unsigned long long> rates;
  for (const auto& r : rows) rates.push_back(r.at(0));
  rates.resize(2, 0);
  *out = Utilization{static_cast<unsigned int>(rates[0]), static_cast<unsigned int>(rates[1])};
  return kSuccess;
}

int nvmlDeviceGetProcessUtilization(Device device, Sample* out, unsigned int* count,
                                    unsigned long long last_seen) {
  log_call("nvmlDeviceGetProcessUtilization");
  const Scenario s = Scenario::load();
  const std::string k = gpu(device) + "samples";
  if (int rc = s.rc(k)) return rc;
  if (!count) return kInvalidArgument;
  std::vector<Sample> newer;
  for (const auto& r : s.rows(k)) {
    if (r.at(1) <= last_seen) continue;
    newer.push_back(Sample{static_cast<unsigned int>(r.at(0)), r.at(1),
                           static_cast<unsigned int>(r.at(2)), static_cast<unsigned int>(r.at(3)),
                           static_cast<unsigned int>(r.at(4)), static_cast<unsigned int>(r.at(5))});
  }
  if (newer.empty()) return kNotFound;
  const auto n = static_cast<unsigned int>(newer.size());
  if (!out || *count < n) {
    *count = n;
    return kInsufficientSize;
  }
  std::memcpy(out, newer.data(), newer.size() * sizeof(Sample));
  *count = n;
  return kSuccess;
}

int nvmlDeviceGetComputeRunningProcesses_v3(Device device, unsigned int* count, ProcessInfo* out) {
  return answer_processes("nvmlDeviceGetComputeRunningProcesses_v3", device, "compute", count, out);
}

int nvmlDeviceGetGraphicsRunningProcesses_v3(Device device, unsigned int* count, ProcessInfo* out) {
  return answer_processes("nvmlDeviceGetGraphicsRunningProcesses_v3", device, "graphics", count,
                          out);
}

}  // extern "C"
