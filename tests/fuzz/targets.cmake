# libFuzzer targets, one per parser that reads outside input, included at the end of the top
# directory by fuzz.cmake. Built only by the fuzz preset (clang-16 with
# -fsanitize=fuzzer-no-link,address,undefined for the whole tree); run with tests/fuzz/run.sh.
# Not part of CI.
add_custom_target(fuzzers)

# vl_fuzzer(<name> <libs...>): fuzz_<name> from <name>_fuzz.cpp.
function(vl_fuzzer name)
  add_executable(fuzz_${name} ${VL_FUZZ_DIR}/${name}_fuzz.cpp)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${VL_FUZZ_DIR})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers fuzz_${name})
endfunction()

vl_fuzzer(json vl_base_json)
vl_fuzzer(flags vl_base)
vl_fuzzer(cron vl_base_cron)
vl_fuzzer(times vl_base)
vl_fuzzer(dotenv vl_controlplane)
vl_fuzzer(headers vl_base_http)
vl_fuzzer(sniff vl_base_http)
vl_fuzzer(http_server vl_base_http)
vl_fuzzer(websocket vl_wsterm vl_base_http)
vl_fuzzer(shell_role vl_api_core)
vl_fuzzer(redact vl_api_core vl_audit vl_actions)
vl_fuzzer(compose_yaml vl_actions PkgConfig::FYAML)
vl_fuzzer(docker vl_actions)
vl_fuzzer(kubectl vl_actions)
vl_fuzzer(sql_lexer vl_dbclient_adapter)
vl_fuzzer(loadsuite vl_loadgen)
vl_fuzzer(run_statistics vl_loadgen)
vl_fuzzer(git_output vl_gitrepo)
vl_fuzzer(bru_reader vl_bru)
vl_fuzzer(yaml_layer vl_base_yaml)
vl_fuzzer(scope_resolve vl_hostscope)
