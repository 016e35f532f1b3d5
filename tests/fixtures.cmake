# The suites' fixtures, with no test framework in them, so that the bench
# links them too: included from the top level for either.
add_library(vaskel_test_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/support.cpp)
target_link_libraries(vaskel_test_fixtures PUBLIC vaskel vaskel_limits jerasure)
target_include_directories(vaskel_test_fixtures PUBLIC ${CMAKE_CURRENT_LIST_DIR})
