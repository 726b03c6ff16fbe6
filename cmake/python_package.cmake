# `cmake --install <build> --component python --prefix <dir>` puts what the
# Python package holds into <dir>: the module and its type stubs, side by
# side as they sit in site-packages. The wheel build backend
# (python/build_backend) packs that directory; pointing --prefix at a
# site-packages directory installs keltolib there directly.
install(TARGETS keltolib LIBRARY DESTINATION . COMPONENT python)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/keltolib-stubs DESTINATION . COMPONENT python)
