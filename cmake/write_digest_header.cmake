file(SHA256 "${INPUT}" digest)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time: the SHA-256 of the velmira-creation-context built with this\n"
  "// companion.\n#pragma once\n\nnamespace velmira {\n"
  "inline constexpr char kCreationContextSHA256[] = \"${digest}\";\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
