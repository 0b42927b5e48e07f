# Debian packages of an install for /usr: cpack -G DEB in the build folder
# (configured with -DCMAKE_INSTALL_PREFIX=/usr) makes
#   libvelmora-ai0      the two shared libraries
#   libvelmora-ai-dev   headers, pkg-config files, the CMake package, API reference
#   velmora-agents      the ASR and NLU agents, their data and package files
#   velmora-tools       velmora-dictate and its man page
# Each install() of the project names its component (the agents' and tools'
# folders by default, see the top-level CMakeLists.txt).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-ai)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "velmora-ai developers <devel@velmora-ai.org>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev agents tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The agents and the tool link the libraries of libvelmora-ai0, built here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/platform ${CMAKE_BINARY_DIR}/src)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(velmora_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvelmora-ai0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The shlibs file, and ldconfig through a trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "velmora-ai client library and host platform
libvelmora-ai is the C library through which applications use on-device
speech recognition, natural-language understanding and voice typing,
served by the velmora agents over rpc-port. libvelmora-platform is its
host platform: rpc-port over Unix sockets, bundles, the log, the package
registry and the application id.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelmora-ai-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libefl-all-dev, libglib2.0-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "velmora-ai client library: development files
Headers, pkg-config files (velmora-ai, velmora-platform), the CMake package
(find_package(VelmoraAI)) and the HTML API reference of libvelmora-ai.")

set(CPACK_DEBIAN_AGENTS_PACKAGE_NAME velmora-agents)
set(CPACK_DEBIAN_AGENTS_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_AGENTS_DEPENDS runtime)
set(CPACK_DEBIAN_AGENTS_PACKAGE_DEPENDS "pocketsphinx-en-us")
set(CPACK_DEBIAN_AGENTS_DESCRIPTION "velmora-ai reference agents
The ASR agent (speech recognition with PocketSphinx, recording from ALSA
or a file) and the NLU agent (intents of requests), with their data and
the package files through which applications start them on demand.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velmora-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime agents)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "velmora-ai dictation tool
velmora-dictate recognises an audio file (or, with voice typing, what
the ASR agent records) and prints the text and its intent.")

# Every package carries the copyright file and a changelog in its doc folder.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
foreach(component runtime dev agents tools)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
