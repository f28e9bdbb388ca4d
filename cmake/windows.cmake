# The Windows build, included by CMakeLists.txt when cross-compiling with
# cmake/mingw-w64.cmake; the targets have their Windows sources from there
# (src/platform/win/). No terminfo, libedit or libdl (CMakeLists.txt leaves them out): the
# console's own calls do their work.
# UTF-16 throughout the system calls; Windows 10 and later.
target_compile_definitions(base PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
# shell32: the command line split into arguments; winmm: a timer fine
# enough for the tones' 5 ms steps.
target_link_libraries(platform PUBLIC shell32)
target_link_libraries(devices PUBLIC winmm)
# One file that runs on any Windows machine: the C++ runtime and the
# threads library linked in, no DLLs beside the system's own (the Linux
# build links them dynamically, as Debian's packages do).
target_link_options(base INTERFACE -static -static-libgcc -static-libstdc++)

# The program carries its version (from project()) for Explorer's
# Properties, and a manifest: UTF-8 as the code page of the narrow calls,
# long names, the console program's console. Built with MinGW's windres.
enable_language(RC)
set(rc_version_commas "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},0,0")
set(rc_version_dots "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0.0")
# Each program its own, from the same two files.
function(windows_resources program description)
  set(rc_program ${program})
  set(rc_description "${description}")
  set(manifest ${CMAKE_BINARY_DIR}/${program}.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/mip2pcx.manifest.in ${manifest} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/mip2pcx.rc.in ${CMAKE_BINARY_DIR}/${program}.rc @ONLY)
  target_sources(${program} PRIVATE ${CMAKE_BINARY_DIR}/${program}.rc)
  set_property(SOURCE ${CMAKE_BINARY_DIR}/${program}.rc TARGET_DIRECTORY ${program} APPEND PROPERTY OBJECT_DEPENDS ${manifest})
  # Stripped: the zip carries the program as users run it.
  target_link_options(${program} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-s>)
endfunction()
windows_resources(mip2pcx "${PROJECT_DESCRIPTION}")
windows_resources(pcx2mip "Puts edited PCX or PNG pictures back into their MIP files")

# For the tests under Wine: the program with the recording speaker and
# clock, as in the Linux build, and the core's own tests, built with
# GoogleTest's sources (Debian's libgtest-dev ships them).
set(MIP2PCX_GTEST_SOURCES /usr/src/googletest CACHE PATH "GoogleTest's sources, for the core's tests")
if(MIP2PCX_TESTS)
  add_executable(mip2pcx_recorded src/mip2pcx/main.cpp tests/recorder.cpp)
  target_link_libraries(mip2pcx_recorded PRIVATE mip2pcx_front)
  if(EXISTS ${MIP2PCX_GTEST_SOURCES}/CMakeLists.txt)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${MIP2PCX_GTEST_SOURCES} googletest EXCLUDE_FROM_ALL)
    # With the Windows speaker, its bell counted by the test (no console).
    add_executable(core_tests tests/mip_test.cpp tests/pcx_test.cpp tests/shown_name_test.cpp tests/wildcard_test.cpp
      tests/file_list_test.cpp
      tests/support.cpp tests/windows_speaker_test.cpp src/platform/win/speaker.cpp)
    target_include_directories(core_tests PRIVATE tests)
    target_compile_definitions(core_tests PRIVATE MIP2PCX_BINARY="mip2pcx.exe")
    target_link_libraries(core_tests PRIVATE command_line gtest_main)
    # Edited pictures read back: PCX as on Linux, PNG with the system's decoder.
    target_sources(core_tests PRIVATE tests/pcx_read_test.cpp tests/picture_makers.cpp)
    target_link_libraries(core_tests PRIVATE pipelines)
    # The look drawn without libchafa.
    target_sources(core_tests PRIVATE tests/vt_look_test.cpp)
    target_link_libraries(core_tests PRIVATE show)
  endif()
endif()

# The release build makes mip2pcx-VERSION-win64.zip: the program, the README
# and the licence in a folder of that name, the sample in its examples. The
# README also as README.txt, plain text wrapped for Notepad, with CRLF.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(FATAL_ERROR "python3 not found, for the zip's README.txt (Debian: apt-get install python3)")
endif()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/README.txt
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/readme-text.py ${CMAKE_SOURCE_DIR}/README.md
    ${CMAKE_BINARY_DIR}/README.txt
  DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/readme-text.py
  COMMENT "Writing README.txt"
  VERBATIM)
set(zip_name mip2pcx-${PROJECT_VERSION}-win64)
set(zip_files $<TARGET_FILE:mip2pcx> $<TARGET_FILE:pcx2mip> ${CMAKE_SOURCE_DIR}/README.md
  ${CMAKE_BINARY_DIR}/README.txt)
set(zip_examples ${CMAKE_SOURCE_DIR}/examples/sample.mip ${CMAKE_SOURCE_DIR}/examples/sunny.pcx)
if(EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
  list(APPEND zip_files ${CMAKE_SOURCE_DIR}/LICENSE)
else()
  message(WARNING "No LICENSE at the top of the sources: the zip goes without it")
endif()
if(CMAKE_BUILD_TYPE STREQUAL Release)
  set(zip_all ALL)
endif()
add_custom_target(zip ${zip_all}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${zip_name} ${zip_name}.zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zip_name}
  COMMAND ${CMAKE_COMMAND} -E copy ${zip_files} ${zip_name}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zip_name}/examples
  COMMAND ${CMAKE_COMMAND} -E copy ${zip_examples} ${zip_name}/examples
  COMMAND ${CMAKE_COMMAND} -E tar cf ${zip_name}.zip --format=zip ${zip_name}
  BYPRODUCTS ${zip_name}.zip
  DEPENDS mip2pcx pcx2mip ${CMAKE_BINARY_DIR}/README.txt
  COMMENT "Packing ${zip_name}.zip"
  VERBATIM)
