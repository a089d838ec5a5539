# Turns a PEM bundle into a C++ source holding its certificates.
# -DBUNDLE=<pem file> -DOUT=<cpp file> -DFUNC=<function name> -DCOUNT=<count variable>
file(READ "${BUNDLE}" content)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${content}")
list(LENGTH certs n)
if(n EQUAL 0)
  message(FATAL_ERROR "no certificates in ${BUNDLE}")
endif()
set(body "")
foreach(cert IN LISTS certs)
  string(APPEND body "${cert}\n")
endforeach()
# Raw string pieces stay well below compiler literal limits.
string(LENGTH "${body}" len)
set(pieces "")
set(pos 0)
while(pos LESS len)
  string(SUBSTRING "${body}" ${pos} 16000 piece)
  string(APPEND pieces "    R\"PEM(${piece})PEM\"\n")
  math(EXPR pos "${pos} + 16000")
endwhile()
file(WRITE "${OUT}.tmp" "// Generated from ${BUNDLE}; do not edit.
#include \"roots_data.hpp\"
namespace sivex::mgmt::detail {
const std::size_t ${COUNT} = ${n};
namespace { const char kPem[] =
${pieces};
}
std::string_view ${FUNC}() { return {kPem, sizeof kPem - 1}; }
}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
