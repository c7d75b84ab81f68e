# The folder libraries, and the edges of cmake/folders.cmake held by the build.
#
# One static library per source folder; every .cpp in the folder belongs to
# it. Each links the folders that cmake/folders.cmake lets it use; the
# subsystems call one another by design, so some edges form cycles.
#
# Includes: every folder library first runs tools/check_folders.cmake over its
# own sources, so a forbidden include fails `cmake --build` before a file of
# the folder compiles.
#
# Calls: since the libraries are static and link in cycles, the final link of
# the agent resolves any call from any folder. So each folder is linked once
# more on its own, as a shared object that must leave nothing undefined,
# against only the folders its edges name (each of those as a shared object
# of its own definitions) and the outside libraries: a call from platform/
# into polled/ fails that link. The agent depends on these links, and every
# test program on the agent.
include(${CMAKE_CURRENT_LIST_DIR}/folders.cmake)
set(VARNIK_CHECK_FOLDERS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../tools/check_folders.cmake)

# A shared object cannot carry the sanitizer runtimes that clang links into
# executables only (the fuzzing build).
if(VARNIK_FUZZ)
  set(VARNIK_LINK_EDGES_DEFAULT OFF)
else()
  set(VARNIK_LINK_EDGES_DEFAULT ON)
endif()
option(VARNIK_LINK_EDGES "Link each folder alone against the folders it may use" ${VARNIK_LINK_EDGES_DEFAULT})

# The include check of <folder>, run before its library compiles.
function(varnik_folder_include_check folder)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.h
       ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  set(stamp ${CMAKE_BINARY_DIR}/folder_edges/${folder}.includes)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DFOLDER=${folder} -DSTAMP=${stamp}
            -P ${VARNIK_CHECK_FOLDERS_SCRIPT}
    DEPENDS ${files} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/folders.cmake ${VARNIK_CHECK_FOLDERS_SCRIPT}
    COMMENT "Checking the includes of ${folder}/ against its folder edges"
    VERBATIM)
  add_custom_target(varnik_${folder}_includes DEPENDS ${stamp})
  add_dependencies(varnik_${folder} varnik_${folder}_includes)
endfunction()

# The folder libraries of the tree at CMAKE_SOURCE_DIR, their names into
# <out>; <outside> are the libraries outside the tree that they use.
function(varnik_add_folder_libraries out outside)
  set(libs "")
  foreach(folder IN LISTS VARNIK_FOLDERS)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
    # The process entry is the executable's own file, not the library's.
    list(FILTER sources EXCLUDE REGEX "/daemon/varnikd\\.cpp$")
    if(NOT sources)
      # A folder whose modules have not landed yet still makes its library.
      set(placeholder ${CMAKE_BINARY_DIR}/placeholder_${folder}.cpp)
      file(WRITE ${placeholder} "namespace { [[maybe_unused]] int placeholder; }\n")
      set(sources ${placeholder})
    endif()
    add_library(varnik_${folder} STATIC ${sources})
    target_include_directories(varnik_${folder} PUBLIC ${CMAKE_SOURCE_DIR})
    varnik_folder_include_check(${folder})
    list(APPEND libs varnik_${folder})
  endforeach()
  foreach(folder IN LISTS VARNIK_FOLDERS)
    varnik_folder_uses(${folder} used)
    list(TRANSFORM used PREPEND varnik_)
    target_link_libraries(varnik_${folder} PUBLIC ${used} ${outside})
    set_target_properties(varnik_${folder} PROPERTIES LINK_INTERFACE_MULTIPLICITY 6)
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# Links the whole archive of a folder library into <target>, and links again
# whenever the archive changes.
function(varnik_link_whole_archive target folder)
  target_link_options(${target} PRIVATE -Wl,--whole-archive $<TARGET_FILE:varnik_${folder}> -Wl,--no-whole-archive)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:varnik_${folder}>)
  add_dependencies(${target} varnik_${folder})
endfunction()

# The link checks of every folder, made before <program> links.
function(varnik_folder_link_checks program outside)
  if(NOT VARNIK_LINK_EDGES)
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/folder_edges/link_stub.cpp)
  file(WRITE ${stub} "// The code of a folder link check comes from its archive.\n")
  foreach(folder IN LISTS VARNIK_FOLDERS)
    # What the folder defines, its own needs left open.
    add_library(varnik_${folder}_defined SHARED EXCLUDE_FROM_ALL ${stub})
    varnik_link_whole_archive(varnik_${folder}_defined ${folder})
    target_link_options(varnik_${folder}_defined PRIVATE -Wl,-S)
    set_target_properties(varnik_${folder}_defined PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/folder_edges)
  endforeach()
  foreach(folder IN LISTS VARNIK_FOLDERS)
    varnik_folder_uses(${folder} used)
    list(TRANSFORM used PREPEND varnik_)
    list(TRANSFORM used APPEND _defined)
    add_library(varnik_${folder}_links SHARED EXCLUDE_FROM_ALL ${stub})
    varnik_link_whole_archive(varnik_${folder}_links ${folder})
    target_link_options(varnik_${folder}_links PRIVATE -Wl,-S -Wl,--no-undefined)
    target_link_libraries(varnik_${folder}_links PRIVATE ${used} ${outside})
    set_target_properties(varnik_${folder}_links PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/folder_edges)
    add_dependencies(${program} varnik_${folder}_links)
  endforeach()
endfunction()
