#pragma once
// Answers of a package registry stand-in, for the HTTPS peer's script: the download information
// record the API server sends for a query, and artifact answers carrying archive bytes. Tests
// compose them into status sequences and hostile answers.
//
//   peer.script({{"POST /zelks/download", registry::created(registry::info(...))},
//                {"GET /a.tar.zst", registry::artifact_answer(bytes)}});

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hash/blake3_hasher.hpp"
#include "common/json/reader.hpp"

namespace zelk::test::registry {

using common::json::Value;

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

inline std::string blake3_hex(std::string_view bytes) {
  common::hash::Blake3Hasher h;
  h.update(bytes);
  return h.finalize_hex();
}

inline Value artifact(std::string spec, std::string url, std::string digest,
                      std::string algorithm = "blake3") {
  return Value{{"algorithm", std::move(algorithm)},
               {"digest", std::move(digest)},
               {"spec", std::move(spec)},
               {"url", std::move(url)},
               {"expires_at", "2030-01-01T00:00:00Z"}};
}

inline Value info(std::string name, std::optional<std::string> author, std::string version,
                  Value artifacts) {
  Value v{{"registry_id", "reg-" + name},
          {"name", std::move(name)},
          {"description", "A test package."},
          {"public", true},
          {"stars", 0},
          {"version", Value{{"version", std::move(version)},
                            {"downloads", 0},
                            {"artifacts", std::move(artifacts)}}}};
  if (author) v["author"] = *author;
  return v;
}

// An answer of the API server with a JSON body.
inline Value answer(int status, const Value& body) {
  return Value{{"status", status}, {"body", body.dump()}};
}
inline Value created(const Value& info) { return answer(201, info); }
// An answer whose body is sent as it stands.
inline Value raw(int status, std::string body) {
  return Value{{"status", status}, {"body", std::move(body)}};
}
inline Value sequence(Value answers) { return Value{{"sequence", std::move(answers)}}; }

// An artifact download carrying `bytes`, with a Content-Length unless changed by `extra`.
inline Value artifact_answer(std::string_view bytes, Value extra = Value::object()) {
  Value plan{{"status", 200}, {"body_hex", hex(bytes)}};
  for (auto& [k, v] : extra.items()) plan[k] = v;
  return plan;
}

// Scripts whose registry texts carry `bad` where an installer shows them: the algorithm of an
// artifact, the digest of one that downloads (`bytes` from `url`, ending at "/a/probe.tar.zst"),
// and both the `spec` field and the digest of one.
inline std::vector<Value> scripts_with_hostile_texts(std::string_view bytes, const std::string& url,
                                                     const std::string& bad) {
  std::vector<Value> out;
  out.push_back({{"POST /zelks/download",
                  created(info("probe", "acme", "1.2.0",
                               Value::array({artifact("v0", url, blake3_hex(bytes), bad)})))}});
  out.push_back({{"POST /zelks/download", created(info("probe", "acme", "1.2.0",
                                                       Value::array({artifact("v0", url, bad)})))},
                 {"GET /a/probe.tar.zst", artifact_answer(bytes)}});
  out.push_back({{"POST /zelks/download", created(info("probe", "acme", "1.2.0",
                                                       Value::array({artifact(bad, url, bad)})))}});
  return out;
}

}  // namespace zelk::test::registry
