# The velora executable, in <build>/core.
add_executable(velora ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(velora PRIVATE velora_api velora_auth velora_awssig velora_config velora_hub velora_logging velora_http velora_httpclient velora_text
  velora_mail velora_halvo velora_store velora_domain velora_moderation Threads::Threads)
target_compile_definitions(velora PRIVATE VELORA_VERSION="${PROJECT_VERSION}")
set_target_properties(velora PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

# The process tests run the built executable.
if(TARGET process_test)
  add_dependencies(process_test velora)
endif()
