# Every .qml file of the checkout is a view of one of the program's QML modules, and passes
# qmllint without a warning. The modules are read as the build lays them out: a copy of each
# view beside its module's qmldir and the types of its C++ models, all in one import folder.
#   cmake -DQMLLINT=<qmllint> -DCHECKOUT=<checkout> -DBUILD=<build folder> -DIMPORTS=<the build's
#         QML import folder> -P qml_files_pass_qmllint.cmake
# A file in no module (shipped as a plain resource, which neither the QML compiler nor qmllint
# checks) fails by name, as does one whose copy in the build is older than the file.

# The views of the checkout: every .qml outside build folders and hidden ones (.git, .cache).
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${CHECKOUT}" "${CHECKOUT}/*.qml")
cmake_path(IS_PREFIX CHECKOUT "${BUILD}" NORMALIZE build_inside)
if(build_inside)
  cmake_path(RELATIVE_PATH BUILD BASE_DIRECTORY "${CHECKOUT}" OUTPUT_VARIABLE build_folder)
  list(FILTER found EXCLUDE REGEX "^${build_folder}/")
endif()
list(FILTER found EXCLUDE REGEX "^build/|(^|/)\\.")
list(LENGTH found count)
if(count EQUAL 0)
  message(FATAL_ERROR "no .qml file found in ${CHECKOUT}")
endif()

# The modules' copies, by file name.
file(GLOB_RECURSE qmldirs LIST_DIRECTORIES false "${IMPORTS}/*/qmldir")
set(copies)
foreach(qmldir IN LISTS qmldirs)
  cmake_path(GET qmldir PARENT_PATH module)
  file(GLOB module_views "${module}/*.qml")
  list(APPEND copies ${module_views})
endforeach()

set(lint)
set(faults)
foreach(view IN LISTS found)
  cmake_path(GET view FILENAME name)
  file(SHA256 "${CHECKOUT}/${view}" wanted)
  set(copy_found "")
  set(same "")
  foreach(copy IN LISTS copies)
    cmake_path(GET copy FILENAME copy_name)
    if(copy_name STREQUAL name)
      set(copy_found TRUE)
      file(SHA256 "${copy}" got)
      if(got STREQUAL wanted)
        set(same "${copy}")
        break()
      endif()
    endif()
  endforeach()
  if(same)
    list(APPEND lint "${same}")
  elseif(copy_found)
    list(APPEND faults "${view}: its module's copy in ${IMPORTS} differs from it (build first)")
  else()
    list(APPEND faults "${view}: in no QML module, so neither the QML compiler nor qmllint checks it")
  endif()
endforeach()
list(REMOVE_DUPLICATES lint)
list(LENGTH lint linted)
message(STATUS "qmllint over ${linted} views (${count} .qml files in the checkout)")

# One run per module, from the module's folder: qmllint 6.4 fails a module's import of itself for
# the first file it reads unless it runs there.
foreach(qmldir IN LISTS qmldirs)
  cmake_path(GET qmldir PARENT_PATH module)
  set(names)
  foreach(view IN LISTS lint)
    cmake_path(GET view PARENT_PATH folder)
    if(folder STREQUAL module)
      cmake_path(GET view FILENAME name)
      list(APPEND names "${name}")
    endif()
  endforeach()
  if(names)
    execute_process(COMMAND "${QMLLINT}" --ignore-settings -I "${IMPORTS}" ${names}
      WORKING_DIRECTORY "${module}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      list(APPEND faults "qmllint warned in ${module} (exit ${result}), see above")
    endif()
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "QML views:\n  ${text}")
endif()
