# Writes the pinned core digest as a source file: DIGEST given, or the
# SHA-256 of the file CORE.
if(NOT DIGEST)
  file(SHA256 ${CORE} DIGEST)
endif()
string(TOLOWER "${DIGEST}" DIGEST)
if(NOT DIGEST MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "the pinned core digest must be lowercase hexadecimal")
endif()
file(WRITE ${OUT}.tmp "#include \"tovan/helper/pinned_core.hpp\"\n\nnamespace tovan::helper {\nconst std::string_view kPinnedCoreDigest = \"${DIGEST}\";\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
