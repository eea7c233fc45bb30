# Machine identity under Wine: profile file, composition, identifier service.
add_library(identity_test_fixture STATIC identity_fixture.cpp)
target_link_libraries(identity_test_fixture PUBLIC palvex_shell GTest::gtest)
target_compile_options(identity_test_fixture PRIVATE ${PALVEX_WARNINGS})

palvex_win_test(identity_profile_test identity_profile_test.cpp)
palvex_win_test(identity_compose_test identity_compose_test.cpp)
palvex_win_test(identity_service_test identity_service_test.cpp)
foreach(t identity_profile_test identity_compose_test identity_service_test)
  target_link_libraries(${t} PRIVATE identity_test_fixture)
endforeach()

# Several processes sharing one library's identifier area: a test library with fake
# hardware (identity_area_probe.dll), a client that loads it, and the test that starts
# the clients. All three land in this folder, where the test looks for them.
add_library(identity_area_probe SHARED identity_area_dll.cpp)
set_target_properties(identity_area_probe PROPERTIES PREFIX "")
target_link_libraries(identity_area_probe PRIVATE palvex_shell)
target_compile_options(identity_area_probe PRIVATE ${PALVEX_WARNINGS})
add_executable(identity_area_client identity_area_client.cpp)
target_compile_options(identity_area_client PRIVATE ${PALVEX_WARNINGS})
palvex_win_test(identity_area_test identity_area_test.cpp)
target_link_libraries(identity_area_test PRIVATE identity_test_fixture)
add_dependencies(identity_area_test identity_area_probe identity_area_client)
if(TARGET Palvex)
  # Also checks that the plug-in's image carries the shared section.
  target_compile_definitions(identity_area_test PRIVATE "PALVEX_DLL_PATH=\"Z:$<TARGET_FILE:Palvex>\"")
  add_dependencies(identity_area_test Palvex)
endif()

# The attach-cost benchmark (bench/attach_cost.sh runs it); not a test.
add_executable(identity_attach_cost ${CMAKE_SOURCE_DIR}/bench/attach_cost.cpp)
target_link_libraries(identity_attach_cost PRIVATE palvex_shell)
target_compile_options(identity_attach_cost PRIVATE ${PALVEX_WARNINGS})
target_link_options(identity_attach_cost PRIVATE -municode)
add_library(identity_attach_baseline SHARED ${CMAKE_SOURCE_DIR}/bench/attach_cost_baseline.cpp)
set_target_properties(identity_attach_baseline PROPERTIES PREFIX "")
add_dependencies(identity_attach_cost identity_attach_baseline)
