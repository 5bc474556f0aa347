# Compiles web/dist (plus the font converted at build time) into the binary as one
# generated source, so the server never reads its pages from disk.
add_executable(twql-embed-gen ${CMAKE_SOURCE_DIR}/tools/embed_gen.cpp)
# SHA-256 of the pages' inline scripts and styles, for the Content-Security-Policy.
target_link_libraries(twql-embed-gen PRIVATE OpenSSL::Crypto)

set(TWQL_WEB_DIST ${CMAKE_SOURCE_DIR}/web/dist)
file(GLOB_RECURSE TWQL_WEB_FILES CONFIGURE_DEPENDS ${TWQL_WEB_DIST}/*)

# The Inter variable font comes from Debian's fonts-inter-variable, compressed to woff2 here.
set(TWQL_FONT_TTF /usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf)
set(TWQL_FONT_DIR ${CMAKE_BINARY_DIR}/webgen/fonts)
set(TWQL_FONT_WOFF2 ${TWQL_FONT_DIR}/InterVariable.woff2)
find_program(WOFF2_COMPRESS woff2_compress REQUIRED)
add_custom_command(
  OUTPUT ${TWQL_FONT_WOFF2}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TWQL_FONT_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${TWQL_FONT_TTF} ${TWQL_FONT_DIR}/InterVariable.ttf
  COMMAND ${WOFF2_COMPRESS} ${TWQL_FONT_DIR}/InterVariable.ttf
  COMMAND ${CMAKE_COMMAND} -E rm -f ${TWQL_FONT_DIR}/InterVariable.ttf
  DEPENDS ${TWQL_FONT_TTF}
  COMMENT "Converting the Inter variable font to woff2"
  VERBATIM)

set(TWQL_EMBED_ARGS)
foreach(f ${TWQL_WEB_FILES})
  file(RELATIVE_PATH rel ${TWQL_WEB_DIST} ${f})
  list(APPEND TWQL_EMBED_ARGS ${rel} ${f})
endforeach()
list(APPEND TWQL_EMBED_ARGS fonts/InterVariable.woff2 ${TWQL_FONT_WOFF2})
# The font's licence travels with it.
set(TWQL_FONT_LICENSE /usr/share/doc/fonts-inter-variable/copyright)
list(APPEND TWQL_EMBED_ARGS fonts/LICENSE.txt ${TWQL_FONT_LICENSE})

set(TWQL_EMBED_SOURCE ${CMAKE_BINARY_DIR}/webgen/embedded_dist.cpp)
add_custom_command(
  OUTPUT ${TWQL_EMBED_SOURCE}
  COMMAND twql-embed-gen ${TWQL_EMBED_SOURCE} ${TWQL_EMBED_ARGS}
  DEPENDS twql-embed-gen ${TWQL_WEB_FILES} ${TWQL_FONT_WOFF2} ${TWQL_FONT_LICENSE}
  COMMENT "Embedding web/dist"
  VERBATIM)
