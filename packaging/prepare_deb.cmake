# Run by cpack once it has installed (and stripped) the files of a package
# into its staging directory, before it packs them: what Debian asks of a
# package beyond what cmake --install puts in place.
#
# - man pages compressed with gzip -9n (-n leaves out the name and the time,
#   so the package is reproducible), while cmake --install leaves them plain;
# - /usr/share/doc/PACKAGE/copyright and changelog.Debian.gz, and lintian's
#   overrides for what does not apply outside the Debian archive, from
#   packaging/debian/;
# - the .comment and .note sections taken out of the programs, as dh_strip
#   does (plain strip keeps them);
# - without dpkg-shlibdeps, the Depends field worked out from the libraries
#   that the programs load and the glibc symbol versions they use.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_DIRECTORY}")

function(gzip_best file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

file(GLOB_RECURSE pages "${root}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+$")
foreach(page IN LISTS pages)
  gzip_best("${page}")
endforeach()

set(doc "${root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_DEFSUB_SOURCE_DIR}/packaging/debian/copyright" "${doc}/copyright")
file(COPY_FILE "${CPACK_DEFSUB_SOURCE_DIR}/packaging/debian/changelog" "${doc}/changelog.Debian")
gzip_best("${doc}/changelog.Debian")
set(overrides "${root}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
file(COPY_FILE "${CPACK_DEFSUB_SOURCE_DIR}/packaging/debian/lintian-overrides" "${overrides}/${CPACK_PACKAGE_NAME}")

file(GLOB programs "${root}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_DEFSUB_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CPACK_DEFSUB_STRIP} on ${program} failed")
  endif()
endforeach()

if(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OR DEFINED CPACK_DEBIAN_PACKAGE_DEPENDS)
  return()
endif()
# The package of each library that a program names (DT_NEEDED): glibc's
# libraries, and its dynamic loader, which a program linked with its own
# C++ runtime names, are in libc6, with the version that the newest
# GLIBC_x.y symbol a program uses needs; any other library is in the
# package that Debian's policy names after it (libstdc++.so.6 in
# libstdc++6, libgcc_s.so.1 in libgcc-s1, libfoo2.so.3 in libfoo2-3).
set(glibc_libraries libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 libutil.so.1
                    ld-linux-x86-64.so.2 ld-linux-aarch64.so.1 ld-linux-armhf.so.3 ld-linux.so.2)
set(depends "")
set(glibc "")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_DEFSUB_OBJDUMP}" -p "${program}" OUTPUT_VARIABLE headers
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE "NEEDED +" "" library "${entry}")
    list(FIND glibc_libraries "${library}" in_glibc)
    if(in_glibc GREATER -1)
      list(APPEND depends libc6)
    elseif(library MATCHES "^(.+)\\.so\\.([0-9.]+)$")
      set(name "${CMAKE_MATCH_1}")
      set(version "${CMAKE_MATCH_2}")
      if(name MATCHES "[0-9]$")
        string(APPEND name "-")
      endif()
      string(REPLACE "_" "-" name "${name}")
      string(TOLOWER "${name}${version}" package)
      list(APPEND depends "${package}")
    else()
      message(FATAL_ERROR "${program} needs ${library}, whose package cannot be told from its name: "
                          "install dpkg-dev (for dpkg-shlibdeps) or set CPACK_DEBIAN_PACKAGE_DEPENDS")
    endif()
  endforeach()
  string(REGEX MATCHALL "GLIBC_[0-9.]+" versions "${headers}")
  foreach(version IN LISTS versions)
    string(REPLACE "GLIBC_" "" version "${version}")
    if(version VERSION_GREATER glibc)
      set(glibc ${version})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES depends)
list(SORT depends)
if(glibc)
  list(TRANSFORM depends REPLACE "^libc6$" "libc6 (>= ${glibc})")
endif()
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
