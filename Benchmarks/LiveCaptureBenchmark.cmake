# A session on real parts: the application's library, the PulseAudio rig and the local service.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network)
target_sources(LiveCaptureBenchmark PRIVATE ${CMAKE_SOURCE_DIR}/Tests/LumenoMacTests/Support/LocalServiceProcess.cpp)
target_include_directories(LiveCaptureBenchmark PRIVATE ${CMAKE_SOURCE_DIR}/Tests/LumenoMacTests)
# The service helper reports a failed control request as a test failure.
target_link_libraries(LiveCaptureBenchmark PRIVATE LumenoMacKit TestSupport Qt6::Core Qt6::Network GTest::gtest)
# Beast's types must be the ones the client's library was built with (its live socket is used here).
target_compile_definitions(LiveCaptureBenchmark PRIVATE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
if(TARGET LocalService)
  target_compile_definitions(LiveCaptureBenchmark PRIVATE LUMENO_LOCAL_SERVICE_BIN="$<TARGET_FILE:LocalService>")
  add_dependencies(LiveCaptureBenchmark LocalService)
endif()
# The bare PulseAudio client beside the session.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(LiveCaptureBenchmark PRIVATE PkgConfig::PULSE)
