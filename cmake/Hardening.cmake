# Debian's hardening for every build (what dpkg-buildflags gives with hardening=+all): programs
# position-independent (PIE), the relocated data read-only once the loader is done (RELRO) with
# every symbol bound at start (BIND_NOW), the stack protector on functions with arrays or taken
# addresses, and _FORTIFY_SOURCE's checked copies, string and I/O functions where they work: in
# optimised builds without sanitizers (they need -O1 or more, and a sanitizer's interceptors
# check those functions instead; the checked forms would bypass them).
#   qg_harden(<fortify: ON|OFF>)
include(CheckPIESupported)
macro(qg_harden fortify)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  if(${fortify})
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
endmacro()
