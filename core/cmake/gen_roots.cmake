# Turns a PEM bundle into a C++ source holding its certificates as concatenated DER, which takes
# a quarter less room than the base64 text.
# -DBUNDLE=<pem file> -DOUT=<cpp file> -DFUNC=<function name> -DCOUNT=<count variable>
# -DOPENSSL=<openssl command> -DBASE64=<coreutils base64 command>
#
# One openssl run checks that every block is a certificate; each block's DER is then its base64
# text decoded, which is what openssl would write back (a process of openssl per certificate
# took three quarters of a build's ten seconds here).
execute_process(COMMAND "${OPENSSL}" crl2pkcs7 -nocrl -certfile "${BUNDLE}" -out /dev/null
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BUNDLE} holds a block that is no certificate: ${err}")
endif()
file(READ "${BUNDLE}" content)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${content}")
list(LENGTH certs n)
if(n EQUAL 0)
  message(FATAL_ERROR "no certificates in ${BUNDLE}")
endif()
set(pieces "")
foreach(cert IN LISTS certs)
  string(REGEX REPLACE "-----(BEGIN|END) CERTIFICATE-----" "" body "${cert}")
  file(WRITE "${OUT}.pem" "${body}\n")
  # (-i: a CR of a CRLF bundle is no base64; openssl has already read every block.)
  execute_process(COMMAND "${BASE64}" -d -i "${OUT}.pem" OUTPUT_FILE "${OUT}.der"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "a certificate in ${BUNDLE} is not base64: ${err}")
  endif()
  file(READ "${OUT}.der" hex HEX)
  # One literal per certificate keeps each well below compiler limits; every byte is escaped,
  # so no escape can swallow the character after it.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND pieces "    \"${escaped}\"\n")
endforeach()
file(REMOVE "${OUT}.pem" "${OUT}.der")
file(WRITE "${OUT}.tmp" "// Generated from ${BUNDLE}; do not edit.
#include \"roots_data.hpp\"
namespace sivex::tls::detail {
const std::size_t ${COUNT} = ${n};
namespace { const char kDer[] =
${pieces};
}
std::string_view ${FUNC}() { return {kDer, sizeof kDer - 1}; }
}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
