# Turns a PEM bundle into a C++ source holding its certificates as concatenated DER, which takes
# a quarter less room than the base64 text.
# -DBUNDLE=<pem file> -DOUT=<cpp file> -DFUNC=<function name> -DCOUNT=<count variable>
# -DOPENSSL=<openssl command> -DBASE64=<coreutils base64 command>
#
# One openssl pipeline reads every certificate and writes each back in its own encoding, which
# is what a process of openssl per certificate gave (those took three quarters of a build's ten
# seconds here); the bundle's own base64 may hold more than that (bytes after a certificate, a
# longer form of a length), and those must not reach the program. Each block's DER is then its
# base64 text decoded.
execute_process(COMMAND "${OPENSSL}" crl2pkcs7 -nocrl -certfile "${BUNDLE}"
                COMMAND "${OPENSSL}" pkcs7 -print_certs -out "${OUT}.certs"
                RESULTS_VARIABLE rcs ERROR_VARIABLE err)
if(NOT rcs STREQUAL "0;0")
  file(REMOVE "${OUT}.certs")
  message(FATAL_ERROR "${BUNDLE} holds a block that is no certificate: ${err}")
endif()
file(READ "${OUT}.certs" content)
file(REMOVE "${OUT}.certs")
set(cert_block "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----")
string(REGEX MATCHALL "${cert_block}" certs "${content}")
list(LENGTH certs n)
if(n EQUAL 0)
  message(FATAL_ERROR "no certificates in ${BUNDLE}")
endif()
# openssl also reads certificates under other labels (TRUSTED CERTIFICATE, whose trust settings
# would be lost here): a root is taken only as the bundle's own CERTIFICATE block, all or none.
file(READ "${BUNDLE}" bundle_text)
string(REGEX MATCHALL "${cert_block}" own "${bundle_text}")
list(LENGTH own n_own)
if(NOT n EQUAL n_own)
  message(FATAL_ERROR "${BUNDLE}: openssl reads ${n} certificates, ${n_own} of them in CERTIFICATE blocks")
endif()
set(pieces "")
foreach(cert IN LISTS certs)
  string(REGEX REPLACE "-----(BEGIN|END) CERTIFICATE-----" "" body "${cert}")
  file(WRITE "${OUT}.pem" "${body}\n")
  execute_process(COMMAND "${BASE64}" -d "${OUT}.pem" OUTPUT_FILE "${OUT}.der"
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
# The bytes are local to their function: a unity build merges the public and the test roots'
# files into one unit, where two file-scope arrays of one name would collide.
file(WRITE "${OUT}.tmp" "// Generated from ${BUNDLE}; do not edit.
#include \"roots_data.hpp\"
namespace sivex::tls::detail {
const std::size_t ${COUNT} = ${n};
std::string_view ${FUNC}() {
    static const char kDer[] =
${pieces};
    return {kDer, sizeof kDer - 1};
}
}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
