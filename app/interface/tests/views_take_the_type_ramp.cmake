# Fails when a view sizes its text with a number of its own instead of one of the kit's named
# text sizes (Kit.body, Kit.footnote, ...; the type ramp in presenters.h).
#   cmake -DVIEWS=<folder of the .qml files> -P views_take_the_type_ramp.cmake
file(GLOB views "${VIEWS}/*.qml")
set(found "")
foreach(view IN LISTS views)
  file(STRINGS "${view}" lines REGEX "(pointSize|pixelSize)[ ]*:[ ]*([0-9.]|Kit\\.pt\\([ ]*[0-9.]+[ ]*\\))")
  foreach(line IN LISTS lines)
    get_filename_component(name "${view}" NAME)
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${name}: ${line}")
  endforeach()
endforeach()
if(NOT views)
  message(FATAL_ERROR "no views in ${VIEWS}")
endif()
if(found)
  message(FATAL_ERROR "text sized outside the type ramp:${found}")
endif()
