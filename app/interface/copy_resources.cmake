# Copies the interface's resources fetched by scripts/install-deps into the build's resources
# folder: the brand typeface's files into Fonts/, and for each system symbol of symbols.txt its
# icon as icons/<symbol>.svg. Run at every build (cmake -P), so files fetched after the build
# folder was configured are picked up; what is missing is left out.
#   -DNPM_DIR=<.cache/npm> -DSYMBOLS=<symbols.txt> -DOUT=<resources folder>
file(GLOB fonts "${NPM_DIR}/fonts/*.ttf")
foreach(font IN LISTS fonts)
  file(COPY "${font}" DESTINATION "${OUT}/Fonts")
endforeach()
file(STRINGS "${SYMBOLS}" lines REGEX "^[^#]")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) +([^ ]+)$")
    set(icon "${NPM_DIR}/lucide-static/icons/${CMAKE_MATCH_2}.svg")
    if(EXISTS "${icon}")
      file(COPY_FILE "${icon}" "${OUT}/icons/${CMAKE_MATCH_1}.svg" ONLY_IF_DIFFERENT)
    endif()
  endif()
endforeach()
