# vl_lazy_library(<target> SONAME <soname> WHAT <text> SYMBOLS <file> | FUNCTIONS <name>...)
#
# A static library that stands in for a shared library and loads it at the first call of one of
# its functions, not when the program starts. The client libraries of the databases, of SSH, of
# archives and of HTTP bring Kerberos, GnuTLS with p11-kit, LDAP with SASL and libxml2 with ICU
# along, most of them running constructors: together more than half of the start-up, for
# features a run may never touch. The MongoDB driver also initialises OpenSSL, loads the SASL
# plug-ins and makes its counter file from its constructor.
#
# Each listed function (one name a line; '#' starts a comment) becomes a jump through a table
# slot. A slot starts at a binder that keeps the argument registers, loads the library once
# (dlopen), fills every slot from dlsym and continues into the real function. A library that
# cannot be loaded, or lacks a function, ends the program at that first call with a message that
# names WHAT and the library (exit status 127), rather than jumping nowhere. The program links the
# stand-in instead of the library; `const char* <target>_load(void)` loads it ahead and
# returns null, or the reason it cannot be loaded. x86-64 only.
function(vl_lazy_library target)
  cmake_parse_arguments(A "" "SONAME;SYMBOLS;WHAT" "FUNCTIONS" ${ARGN})
  set(lines ${A_FUNCTIONS})
  if(A_SYMBOLS)
    file(STRINGS ${A_SYMBOLS} lines)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${A_SYMBOLS})
  endif()
  set(syms "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(NOT line STREQUAL "")
      list(APPEND syms ${line})
    endif()
  endforeach()

  set(slots "${target}_slots")
  set(bind "${target}_bind")
  set(common "${target}_common")
  set(asm "\t.text\n")
  set(table "\t.data\n\t.balign 8\n\t.globl ${slots}\n\t.hidden ${slots}\n${slots}:\n")
  set(names "")
  set(i 0)
  foreach(sym IN LISTS syms)
    math(EXPR off "${i} * 8")
    string(APPEND asm "\t.globl ${sym}\n\t.type ${sym}, @function\n${sym}:\n"
                      "\tjmp *${slots}+${off}(%rip)\n"
                      "${sym}.vl_lazy:\n\tpushq $${i}\n\tjmp ${common}\n")
    string(APPEND table "\t.quad ${sym}.vl_lazy\n")
    string(APPEND names "  \"${sym}\",\n")
    math(EXPR i "${i} + 1")
  endforeach()
  # On entry the stack holds the slot number over the caller's return address. Saved: the six
  # argument registers, %rax (the vector count of a variadic call) and %xmm0-7; 7 pushes and
  # 136 bytes keep the call aligned to 16.
  string(APPEND asm "${common}:\n"
    "\tpushq %rdi\n\tpushq %rsi\n\tpushq %rdx\n\tpushq %rcx\n\tpushq %r8\n\tpushq %r9\n\tpushq %rax\n"
    "\tsubq $136, %rsp\n")
  foreach(x RANGE 7)
    math(EXPR off "${x} * 16")
    string(APPEND asm "\tmovdqu %xmm${x}, ${off}(%rsp)\n")
  endforeach()
  string(APPEND asm "\tcall ${bind}\n")
  foreach(x RANGE 7)
    math(EXPR off "${x} * 16")
    string(APPEND asm "\tmovdqu ${off}(%rsp), %xmm${x}\n")
  endforeach()
  string(APPEND asm "\taddq $136, %rsp\n"
    "\tpopq %rax\n\tpopq %r9\n\tpopq %r8\n\tpopq %rcx\n\tpopq %rdx\n\tpopq %rsi\n\tpopq %rdi\n"
    "\tpopq %r11\n\tleaq ${slots}(%rip), %r10\n\tjmp *(%r10,%r11,8)\n")
  string(APPEND asm "${table}\t.section .note.GNU-stack,\"\",@progbits\n")

  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}_lazy)
  file(CONFIGURE OUTPUT ${gen}.S CONTENT "${asm}")
  file(CONFIGURE OUTPUT ${gen}.c CONTENT "\
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

extern void* ${slots}[];
__attribute__((visibility(\"hidden\"))) void ${bind}(void);
const char* ${target}_load(void);

static const char* const names[] = {
${names}};
static pthread_once_t once = PTHREAD_ONCE_INIT;
static char failure[512];

static void bind_all(void) {
  void* lib = dlopen(\"${A_SONAME}\", RTLD_NOW | RTLD_GLOBAL);
  if (!lib) {
    snprintf(failure, sizeof failure, \"%s\", dlerror());
    return;
  }
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
    void* f = dlsym(lib, names[i]);
    if (!f) {
      snprintf(failure, sizeof failure, \"${A_SONAME} has no function %s\", names[i]);
      return;
    }
    __atomic_store_n(&${slots}[i], f, __ATOMIC_RELEASE);
  }
}

const char* ${target}_load(void) {
  pthread_once(&once, bind_all);
  return failure[0] ? failure : 0;
}

void ${bind}(void) {
  const char* why = ${target}_load();
  if (why) {
    // The caller's function has no way to fail here, so the program stops with the reason,
    // through _exit: the other threads are still running and static destructors would race them.
    char line[768];
    int n = snprintf(line, sizeof line,
                     \"velmora: ${A_WHAT} (${A_SONAME}) is needed now but cannot be loaded: %s\\n\",
                     why);
    if (n > 0) {
      ssize_t written = write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
      (void)written;
    }
    _exit(127);
  }
}
")
  add_library(${target} STATIC ${gen}.S ${gen}.c)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()

# vl_lazy(<name> <soname> <what> [<imported target>]): the stand-in vl_lazy_<name> of the
# functions listed in cmake/lazy/<name>.txt, which the imported target then links instead of
# the library.
function(vl_lazy name soname what)
  vl_lazy_library(vl_lazy_${name} SONAME ${soname} WHAT "${what}"
                  SYMBOLS ${PROJECT_SOURCE_DIR}/cmake/lazy/${name}.txt)
  if(ARGC GREATER 3)
    set_property(TARGET ${ARGV3} PROPERTY INTERFACE_LINK_LIBRARIES vl_lazy_${name})
  endif()
endfunction()
