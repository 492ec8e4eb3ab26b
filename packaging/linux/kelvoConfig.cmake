# find_package(kelvo): the imported target kelvo::kelvo (libkelvo and the
# folder of kelvo/kelvo.h).
include("${CMAKE_CURRENT_LIST_DIR}/kelvoTargets.cmake")
