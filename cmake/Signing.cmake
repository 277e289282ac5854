# Signs EFI images for Secure Boot with sbsign (Debian's sbsigntool).
#
#   LI_SIGNING_KEY   PEM private key that signs (cache variable)
#   LI_SIGNING_CERT  PEM X.509 certificate of that key (cache variable)
#
# Both empty (the default): the build makes a throwaway RSA-2048 key and a
# self-signed certificate once, in <build>/signing/, so the tests have a
# signed image to check; no firmware trusts it. Set both to sign with one's
# own key. Without sbsign (or, for the throwaway key, openssl) no signed image
# is built and LI_SIGNING_AVAILABLE is OFF.
#
# sbsign fills the PE checksum of the copy it writes; the checksum field is
# not part of the Authenticode digest, so the signature covers the image as
# the linker made it.
#
#   add_signed_efi_image(<target> IMAGE <image target> OUTPUT <file.efi>)
#
# After the call the target's EFI_IMAGE_PATH is the signed file, and
# LI_SIGNING_CERT_FILE names the certificate to verify it with.

set(LI_SIGNING_KEY "" CACHE FILEPATH "PEM private key that signs the image (empty: a throwaway key made in the build tree)")
set(LI_SIGNING_CERT "" CACHE FILEPATH "PEM X.509 certificate of LI_SIGNING_KEY (empty: the throwaway key's)")

find_program(LI_SBSIGN NAMES sbsign)
find_program(LI_SBVERIFY NAMES sbverify)
find_program(LI_OPENSSL NAMES openssl)

if((LI_SIGNING_KEY STREQUAL "") AND (LI_SIGNING_CERT STREQUAL ""))
  set(LI_SIGNING_KEY_FILE "${CMAKE_BINARY_DIR}/signing/throwaway.key")
  set(LI_SIGNING_CERT_FILE "${CMAKE_BINARY_DIR}/signing/throwaway.crt")
  set(li_signing_throwaway ON)
elseif((LI_SIGNING_KEY STREQUAL "") OR (LI_SIGNING_CERT STREQUAL ""))
  message(FATAL_ERROR "LI_SIGNING_KEY and LI_SIGNING_CERT go together: set both, or neither for the throwaway key")
else()
  foreach(file "${LI_SIGNING_KEY}" "${LI_SIGNING_CERT}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "signing: ${file} does not exist")
    endif()
  endforeach()
  set(LI_SIGNING_KEY_FILE "${LI_SIGNING_KEY}")
  set(LI_SIGNING_CERT_FILE "${LI_SIGNING_CERT}")
  set(li_signing_throwaway OFF)
endif()

if(NOT LI_SBSIGN)
  message(STATUS "signing: sbsign not found (Debian package sbsigntool): no signed image")
  set(LI_SIGNING_AVAILABLE OFF)
elseif(li_signing_throwaway AND NOT LI_OPENSSL)
  message(STATUS "signing: openssl not found for the throwaway key: no signed image")
  set(LI_SIGNING_AVAILABLE OFF)
else()
  set(LI_SIGNING_AVAILABLE ON)
endif()

if(LI_SIGNING_AVAILABLE AND li_signing_throwaway)
  # No DEPENDS: made when missing, kept across builds.
  add_custom_command(
    OUTPUT "${LI_SIGNING_KEY_FILE}" "${LI_SIGNING_CERT_FILE}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/signing"
    COMMAND ${LI_OPENSSL} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -quiet -out "${LI_SIGNING_KEY_FILE}"
    COMMAND ${LI_OPENSSL} req -x509 -new -key "${LI_SIGNING_KEY_FILE}" -out "${LI_SIGNING_CERT_FILE}" -days 3650
            -subj "/CN=LegacyInterrupt throwaway test signing key"
    COMMENT "signing: a throwaway key and certificate for the signed test image"
    VERBATIM)
endif()

function(add_signed_efi_image target)
  cmake_parse_arguments(SIGN "" "IMAGE;OUTPUT" "" ${ARGN})
  if(NOT LI_SIGNING_AVAILABLE)
    return()
  endif()
  get_target_property(unsigned ${SIGN_IMAGE} EFI_IMAGE_PATH)
  set(out "${CMAKE_BINARY_DIR}/${SIGN_OUTPUT}")
  get_filename_component(outdir "${out}" DIRECTORY)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    COMMAND ${LI_SBSIGN} --key "${LI_SIGNING_KEY_FILE}" --cert "${LI_SIGNING_CERT_FILE}" --output "${out}" "${unsigned}"
    DEPENDS "${unsigned}" ${SIGN_IMAGE} "${LI_SIGNING_KEY_FILE}" "${LI_SIGNING_CERT_FILE}"
    COMMENT "EFI sign ${SIGN_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${out}")
  set_target_properties(${target} PROPERTIES EFI_IMAGE_PATH "${out}")
endfunction()
