#pragma once
// Test helper: BTF written in memory with libbpf's writer, so each test states the C types it
// decodes.

#include <bpf/btf.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace common::objects::schema::testing {

struct Field {
  std::string name;
  int type;
  std::uint32_t bit_offset;
  std::uint32_t bitfield_size = 0;
};

struct SecVar {
  int var;  // a Var type id
  std::uint32_t offset;
  std::uint32_t size;
};

class BtfFixture {
 public:
  BtfFixture();

  const struct btf* btf() const { return btf_.get(); }

  int add_int(const std::string& name, std::uint32_t size, int encoding);
  int add_struct(const std::string& name, std::uint32_t size, std::initializer_list<Field> fields);
  int add_struct(const std::string& name, std::uint32_t size, const std::vector<Field>& fields);
  int add_union(const std::string& name, std::uint32_t size, std::initializer_list<Field> fields);
  int add_array(int elem, std::uint32_t count);
  int add_typedef(const std::string& name, int ref);
  int add_const(int ref);
  int add_volatile(int ref);
  int add_ptr(int ref);
  int add_enum(const std::string& name);
  int add_var(const std::string& name, int type);
  int add_datasec(const std::string& name, std::uint32_t size, std::initializer_list<SecVar> vars);

  // Common C types, made on first use.
  int u8();
  int u16();
  int u32();
  int u64();
  int s32();
  int char_();

 private:
  static int check(int id);

  std::unique_ptr<struct btf, void (*)(struct btf*)> btf_;
  int u8_ = 0, u16_ = 0, u32_ = 0, u64_ = 0, s32_ = 0, char_id_ = 0;
};

}  // namespace common::objects::schema::testing
