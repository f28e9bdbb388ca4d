set(MIP2PCX_WINDOWS_BUILD "" CACHE PATH "Folder of the Windows build whose programs to test under Wine")
if(MIP2PCX_WINDOWS_BUILD)
  find_program(WINE NAMES wine wine64 PATHS /usr/lib/wine REQUIRED)
  find_program(WINESERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine REQUIRED)
  # Reading the program's resources and symbols, and the zip's entries.
  find_program(MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
  find_program(MINGW_WINDRES x86_64-w64-mingw32-windres REQUIRED)
  add_executable(windows_tests windows_test.cpp pty.cpp picture_makers.cpp)
  target_link_libraries(windows_tests PRIVATE test_support pipelines PNG::PNG GTest::gtest_main util)
  target_compile_definitions(windows_tests PRIVATE
    WINE="${WINE}" WINESERVER="${WINESERVER}"
    MIP2PCX_EXE="${MIP2PCX_WINDOWS_BUILD}/mip2pcx.exe"
    PCX2MIP_EXE="${MIP2PCX_WINDOWS_BUILD}/pcx2mip.exe" PCX2MIP_BINARY="$<TARGET_FILE:pcx2mip>"
    MIP2PCX_RECORDED_EXE="${MIP2PCX_WINDOWS_BUILD}/mip2pcx_recorded.exe"
    MIP2PCX_CORE_TESTS_EXE="${MIP2PCX_WINDOWS_BUILD}/core_tests.exe"
    MIP2PCX_RECORDED="$<TARGET_FILE:mip2pcx_recorded>"
    MIP2PCX_VERSION="${PROJECT_VERSION}"
    MIP2PCX_ZIP="${MIP2PCX_WINDOWS_BUILD}/mip2pcx-${PROJECT_VERSION}-win64.zip"
    MINGW_OBJDUMP="${MINGW_OBJDUMP}" MINGW_WINDRES="${MINGW_WINDRES}" CMAKE_COMMAND="${CMAKE_COMMAND}")
  add_dependencies(windows_tests mip2pcx mip2pcx_recorded pcx2mip)
  # One process for all cases, so that they share one Wine.
  add_test(NAME windows_tests COMMAND windows_tests)
  set_tests_properties(windows_tests PROPERTIES TIMEOUT 300)
endif()
