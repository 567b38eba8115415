# BPF objects are compiled at build time against a vmlinux.h made from the running kernel's BTF.
set(ZELK_KERNEL_BTF "/sys/kernel/btf/vmlinux" CACHE FILEPATH "Kernel BTF that vmlinux.h is generated from")
find_program(BPFTOOL bpftool PATHS /usr/sbin /sbin REQUIRED)
find_program(BPF_CLANG NAMES clang-19 clang REQUIRED)

if(NOT EXISTS ${ZELK_KERNEL_BTF})
  message(FATAL_ERROR
    "${ZELK_KERNEL_BTF} does not exist: this kernel exposes no BTF (it needs CONFIG_DEBUG_INFO_BTF=y), "
    "so vmlinux.h cannot be generated and the BPF objects cannot be built. "
    "Point ZELK_KERNEL_BTF at another BTF file to build anyway.")
endif()

set(ZELK_VMLINUX_DIR ${PROJECT_BINARY_DIR}/bpf/include)
add_custom_command(
  OUTPUT ${ZELK_VMLINUX_DIR}/vmlinux.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELK_VMLINUX_DIR}
  COMMAND ${BPFTOOL} btf dump file ${ZELK_KERNEL_BTF} format c > ${ZELK_VMLINUX_DIR}/vmlinux.h.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${ZELK_VMLINUX_DIR}/vmlinux.h.tmp ${ZELK_VMLINUX_DIR}/vmlinux.h
  COMMENT "Generating vmlinux.h from ${ZELK_KERNEL_BTF}"
  VERBATIM)
add_custom_target(zelk_vmlinux_h DEPENDS ${ZELK_VMLINUX_DIR}/vmlinux.h)

# zelk_bpf_object(<target> <source.bpf.c>): builds <binary dir>/<name>.bpf.o; ${target}_PATH holds its path.
function(zelk_bpf_object target source)
  get_filename_component(src ${source} ABSOLUTE)
  get_filename_component(base ${source} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${base}.bpf.o)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${BPF_CLANG} -target bpf -g -O2 -D__TARGET_ARCH_x86 -Wall
            -I${ZELK_VMLINUX_DIR} -I${CMAKE_CURRENT_SOURCE_DIR} -c ${src} -o ${out}
    DEPENDS ${src} ${ZELK_VMLINUX_DIR}/vmlinux.h zelk_vmlinux_h
    COMMENT "Compiling BPF object ${base}.bpf.o"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${out})
  set(${target}_PATH ${out} PARENT_SCOPE)
endfunction()
