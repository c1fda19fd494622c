# The one version of a release is project()'s. The C++ code reads it from base::version(), made
# here; the front ends' package files must say the same, which the configure step checks.
configure_file("${CMAKE_SOURCE_DIR}/base/version.cpp.in" "${CMAKE_BINARY_DIR}/generated/version.cpp"
  @ONLY)
target_sources(kestu_base PRIVATE "${CMAKE_BINARY_DIR}/generated/version.cpp")

foreach(package IN ITEMS app/ui/package.json app/ui/package-lock.json remote/web/package.json
                         remote/web/package-lock.json)
  file(READ "${CMAKE_SOURCE_DIR}/${package}" package_text)
  string(JSON package_version GET "${package_text}" version)
  if(NOT package_version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${package} says version ${package_version}, CMakeLists.txt ${PROJECT_VERSION}: "
      "set the version in project() and write it into the package files")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  app/ui/package.json app/ui/package-lock.json remote/web/package.json remote/web/package-lock.json)
