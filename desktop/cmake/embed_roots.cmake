# Turns a PEM bundle into a C++ source file holding it as one string, so the
# program's trust roots are fixed at build time and never read from the system.
file(READ "${INPUT}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificate in ${INPUT}")
endif()
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\nnamespace kestrune::tls {\nextern const char kBuiltinRootsPem[];\nextern const std::size_t kBuiltinRootCount;\nconst char kBuiltinRootsPem[] = R\"PEMBUNDLE(${pem})PEMBUNDLE\";\nconst std::size_t kBuiltinRootCount = ${count};\n}\n")
