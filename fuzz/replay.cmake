# Every fuzz target replayed over its corpus as a test of the 32-bit ARM
# build, compiled with the cross compiler and linked to the armhf libraries:
# the regression inputs of past findings run where the word size differs.
# Fuzzing itself (new inputs) is the clang build of fuzz/CMakeLists.txt, run
# by scripts/fuzz, which on the machine's own architecture also goes over
# every corpus before it looks for new inputs.
file(GLOB kelvo_replay_targets CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
foreach(source ${kelvo_replay_targets})
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" corpus ${name})
  add_executable(${name}_replay ${source} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  target_link_libraries(${name}_replay PRIVATE
    kelvo_bus kelvo_envelope kelvo_adapter kelvo_adapter_records kelvo_manifest kelvo_hub
    kelvo_lifecycle kelvo_bootstrap kelvo_internal_config kelvo_internal_myuplink kelvo_auth
    kelvo_http kelvo_storage kelvo_common)
  add_test(NAME fuzz_replay.${corpus}
    COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${corpus})
  set_tests_properties(fuzz_replay.${corpus} PROPERTIES LABELS unit TIMEOUT 300)
endforeach()
