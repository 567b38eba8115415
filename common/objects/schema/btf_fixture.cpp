/*
 * Builds BTF type by type through libbpf's writer, so that tests can describe C types without a
 * compiler. Each adder returns the new type's id, and that id is passed to later adders to form
 * members, arrays, typedefs and section variables. Failures to add a type, field or section
 * variable are thrown as exceptions, which saves tests from checking ids. The common integer types
 * are created once, on first use, and then shared.
 */
#include "common/objects/schema/btf_fixture.hpp"

#include <stdexcept>

namespace common::objects::schema::testing {

BtfFixture::BtfFixture() : btf_(btf__new_empty(), btf__free) {
  if (!btf_) throw std::runtime_error("btf__new_empty failed");
}

// libbpf returns a negative error code on failure. Zero is refused too, as id 0 stands for `void`
// and is not given to an added type.
int BtfFixture::check(int id) {
  if (id <= 0) throw std::runtime_error("BTF writer refused a type: " + std::to_string(id));
  return id;
}

int BtfFixture::add_int(const std::string& name, std::uint32_t size, int encoding) {
  return check(btf__add_int(btf_.get(), name.c_str(), size, encoding));
}

int BtfFixture::add_struct(const std::string& name, std::uint32_t size,
                           std::initializer_list<Field> fields) {
  return add_struct(name, size, std::vector<Field>(fields));
}

int BtfFixture::add_struct(const std::string& name, std::uint32_t size,
                           const std::vector<Field>& fields) {
  const int id = check(btf__add_struct(btf_.get(), name.c_str(), size));
  // `btf__add_field` appends to the type added last, so nothing else may be added between the
  // struct and its fields. Offsets are in bits: a member at byte 4 has `bit_offset` 32. A
  // `bitfield_size` of 0 means an ordinary member.
  for (const auto& f : fields) {
    if (btf__add_field(btf_.get(), f.name.c_str(), f.type, f.bit_offset, f.bitfield_size) != 0) {
      throw std::runtime_error("btf__add_field failed for " + f.name);
    }
  }
  return id;
}

int BtfFixture::add_union(const std::string& name, std::uint32_t size,
                          std::initializer_list<Field> fields) {
  const int id = check(btf__add_union(btf_.get(), name.c_str(), size));
  for (const auto& f : fields) {
    if (btf__add_field(btf_.get(), f.name.c_str(), f.type, f.bit_offset, f.bitfield_size) != 0) {
      throw std::runtime_error("btf__add_field failed for " + f.name);
    }
  }
  return id;
}

// BTF arrays also name an index type, here `u32()`. On its first use that call adds a type of its
// own, so the array's id need not directly follow the element's.
int BtfFixture::add_array(int elem, std::uint32_t count) {
  return check(btf__add_array(btf_.get(), u32(), elem, count));
}

int BtfFixture::add_typedef(const std::string& name, int ref) {
  return check(btf__add_typedef(btf_.get(), name.c_str(), ref));
}
int BtfFixture::add_const(int ref) { return check(btf__add_const(btf_.get(), ref)); }
int BtfFixture::add_volatile(int ref) { return check(btf__add_volatile(btf_.get(), ref)); }
int BtfFixture::add_ptr(int ref) { return check(btf__add_ptr(btf_.get(), ref)); }

int BtfFixture::add_enum(const std::string& name) {
  const int id = check(btf__add_enum(btf_.get(), name.c_str(), 4));
  btf__add_enum_value(btf_.get(), "ONE", 1);
  return id;
}

int BtfFixture::add_var(const std::string& name, int type) {
  return check(btf__add_var(btf_.get(), name.c_str(), BTF_VAR_GLOBAL_ALLOCATED, type));
}

int BtfFixture::add_datasec(const std::string& name, std::uint32_t size,
                            std::initializer_list<SecVar> vars) {
  const int id = check(btf__add_datasec(btf_.get(), name.c_str(), size));
  // As with struct fields, each entry goes to the section added last. `v.var` is an id from
  // `add_var`, not the id of the variable's type.
  for (const auto& v : vars) {
    if (btf__add_datasec_var_info(btf_.get(), v.var, v.offset, v.size) != 0) {
      throw std::runtime_error("btf__add_datasec_var_info failed");
    }
  }
  return id;
}

// Since `check` lets no id of 0 through, 0 can mean that the type has not been made yet. The first
// call adds the type, so the numbering of ids depends on the order of calls.
int BtfFixture::u8() { return u8_ ? u8_ : (u8_ = add_int("unsigned char", 1, 0)); }
int BtfFixture::u16() { return u16_ ? u16_ : (u16_ = add_int("unsigned short", 2, 0)); }
int BtfFixture::u32() { return u32_ ? u32_ : (u32_ = add_int("unsigned int", 4, 0)); }
int BtfFixture::u64() { return u64_ ? u64_ : (u64_ = add_int("long long unsigned int", 8, 0)); }
int BtfFixture::s32() { return s32_ ? s32_ : (s32_ = add_int("int", 4, BTF_INT_SIGNED)); }
int BtfFixture::char_() {
  return char_id_ ? char_id_ : (char_id_ = add_int("char", 1, BTF_INT_SIGNED));
}

}  // namespace common::objects::schema::testing
