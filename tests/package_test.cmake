# Builds the Debian package with cpack, as the README tells, and checks its
# control fields, its files, that the packaged program runs, and lintian's
# verdict where lintian is installed. The dependencies are checked both as
# dpkg-shlibdeps computes them and as the fallback without it does.
# cmake -DCPACK= -DBUILD_DIR= -DOUT_DIR= -DSOURCE_DIR= -DPROGRAMS= -DMAN_PAGES= -P package_test.cmake

find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  message("skipped: dpkg-deb is not installed")
  return()
endif()

# Builds the package into OUT_DIR/DIR with the cpack options given, and sets
# `deb` to its path.
function(build_package dir)
  file(REMOVE_RECURSE "${OUT_DIR}/${dir}")
  execute_process(COMMAND "${CPACK}" -G DEB -B "${OUT_DIR}/${dir}" --config "${BUILD_DIR}/CPackConfig.cmake" ${ARGN}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB found "${OUT_DIR}/${dir}/defsub_*.deb")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "cpack made ${count} packages named defsub_*.deb: ${found}")
  endif()
  set(deb "${found}" PARENT_SCOPE)
endfunction()

function(field name out)
  execute_process(COMMAND "${DPKG_DEB}" --field "${deb}" ${name} OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The packages that Depends names must be those that hold the libraries the
# programs load, no more (a libstdc++6 for a program that does not load it
# is as wrong as a missing libc6): each library a program names (DT_NEEDED)
# is found where the dynamic loader finds it (ldd), and dpkg tells which
# package holds that file.
find_program(READELF readelf)
find_program(LDD ldd)
find_program(DPKG_QUERY dpkg-query)
function(check_depends root)
  field(Depends depends)
  if(NOT READELF OR NOT LDD OR NOT DPKG_QUERY)
    if(NOT depends MATCHES "(^|, )libc6( |,|$)")
      message(FATAL_ERROR "Depends is \"${depends}\", without libc6")
    endif()
    return()
  endif()
  set(holders "")
  foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND "${READELF}" -d "${root}/usr/bin/${program}" OUTPUT_VARIABLE dynamic
                    COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND "${LDD}" "${root}/usr/bin/${program}" OUTPUT_VARIABLE loaded COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" libraries "${dynamic}")
    foreach(library IN LISTS libraries)
      string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" library "${library}")
      string(REGEX REPLACE "([.+])" "\\\\\\1" pattern "${library}")
      # The dynamic loader itself, which a program linked with its own C++
      # runtime names too, is shown at the path it was found at.
      if(loaded MATCHES "\t${pattern} => ([^ ]+) ")
        set(path "${CMAKE_MATCH_1}")
      elseif(loaded MATCHES "\t(/[^ ]*/${pattern}) ")
        set(path "${CMAKE_MATCH_1}")
      else()
        message(FATAL_ERROR "${program} loads ${library}, which the dynamic loader does not find:\n${loaded}")
      endif()
      # Where /lib is a link to /usr/lib, dpkg may know the file by its other
      # name, or only the file that its name links to.
      get_filename_component(directory "${path}" DIRECTORY)
      get_filename_component(name "${path}" NAME)
      file(REAL_PATH "${directory}" directory)
      file(REAL_PATH "${path}" real)
      set(holder "")
      foreach(candidate IN ITEMS "${path}" "${directory}/${name}" "${real}")
        execute_process(COMMAND "${DPKG_QUERY}" -S "${candidate}" OUTPUT_VARIABLE holder ERROR_QUIET
                        RESULT_VARIABLE status)
        if(status EQUAL 0)
          break()
        endif()
      endforeach()
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "no package holds ${path}, which ${program} loads")
      endif()
      string(REGEX REPLACE "[:,].*" "" holder "${holder}")
      list(APPEND holders "${holder}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES holders)
  list(SORT holders)
  string(REGEX REPLACE " \\([^)]*\\)" "" names "${depends}")
  string(REPLACE ", " ";" names "${names}")
  list(SORT names)
  if(NOT names STREQUAL holders)
    message(FATAL_ERROR "Depends is \"${depends}\"; the programs load libraries of: ${holders}")
  endif()
endfunction()

# The first bytes of a file made by gzip -9n: no name, no time, best compression.
function(check_gzip_9n file)
  file(READ "${file}" header LIMIT 10 HEX)
  if(NOT header MATCHES "^1f8b08[0-9a-f][0-7]0000000002")
    message(FATAL_ERROR "${file} is not compressed by gzip -9n: its header is ${header}")
  endif()
endfunction()

build_package(default)
set(root "${OUT_DIR}/root")
execute_process(COMMAND "${DPKG_DEB}" -x "${deb}" "${root}" COMMAND_ERROR_IS_FATAL ANY)

# Each field with a pattern its value must match.
set(wanted_Package "^defsub$")
set(wanted_Section "^utils$")
set(wanted_Maintainer "^[^<>\n]+ <[^<>@ \n]+@[^<>@ \n]+\\.[^<>@ \n]+>$")
set(wanted_Description "^[^\n]+\n [^\n]+")
foreach(name IN ITEMS Package Section Maintainer Description)
  field(${name} got)
  if(NOT got MATCHES "${wanted_${name}}")
    message(FATAL_ERROR "${name} is \"${got}\", which does not match ${wanted_${name}}")
  endif()
endforeach()
check_depends("${root}")

foreach(program IN LISTS PROGRAMS)
  if(NOT EXISTS "${root}/usr/bin/${program}")
    message(FATAL_ERROR "the package has no /usr/bin/${program}")
  endif()
endforeach()
foreach(page IN LISTS MAN_PAGES)
  get_filename_component(name "${page}" NAME)
  if(NOT EXISTS "${root}/usr/share/man/man1/${name}.gz")
    message(FATAL_ERROR "the package has no /usr/share/man/man1/${name}.gz")
  endif()
  check_gzip_9n("${root}/usr/share/man/man1/${name}.gz")
endforeach()

# The copyright file: Debian's machine-readable format, with the license of
# LICENSE word for word and its copyright line.
set(doc "${root}/usr/share/doc/defsub")
file(READ "${doc}/copyright" copyright)
file(READ "${SOURCE_DIR}/LICENSE" license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)\n\n(.*)" _ "${license}")
set(holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n" "\n.\n" text "${CMAKE_MATCH_2}")
string(REGEX REPLACE "([^\n]*)\n" " \\1\n" text "${text}")
set(files_paragraph "\nFiles: \\*\nCopyright: ${holder}\nLicense: Expat\n")
if(NOT copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
   OR NOT copyright MATCHES "${files_paragraph}")
  message(FATAL_ERROR "${doc}/copyright is not in the machine-readable format, or not for ${holder}:\n${copyright}")
endif()
string(FIND "${copyright}" "\nLicense: Expat\n${text}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${doc}/copyright does not hold the text of LICENSE:\n${copyright}")
endif()

# The changelog: compressed, and its newest entry is this version.
check_gzip_9n("${doc}/changelog.Debian.gz")
execute_process(COMMAND gzip -dc "${doc}/changelog.Debian.gz" OUTPUT_VARIABLE changelog COMMAND_ERROR_IS_FATAL ANY)
field(Version version)
if(NOT changelog MATCHES "^defsub \\(${version}\\) ")
  string(REGEX MATCH "^[^\n]*" first "${changelog}")
  message(FATAL_ERROR "the changelog's newest entry is \"${first}\", not version ${version}: add an entry")
endif()

set(example "${SOURCE_DIR}/examples/listener.c.in")
execute_process(COMMAND "${root}/usr/bin/defsub" "${example}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(READ "${example}.out" expected)
if(NOT status EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL expected)
  message(FATAL_ERROR "packaged defsub on ${example}: status ${status}\n${err}\n${out}")
endif()

find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND "${LINTIAN}" --fail-on error,warning "${deb}"
                  OUTPUT_VARIABLE tags ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR tags MATCHES "(^|\n)[EW]: ")
    message(FATAL_ERROR "lintian on ${deb}: status ${status}\n${tags}")
  endif()
endif()

# Without dpkg-shlibdeps: the same packages, found by the fallback.
build_package(fallback -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF)
check_depends("${root}")

if(NOT LINTIAN)
  message("skipped: lintian is not installed (the rest of the package is right)")
endif()
