# Writes the Boards Manager's package index for the platform and its flasher tool, with
# each archive's size and SHA-256, the archives named at URL:
#   cmake -DOUT=package_quillon_index.json -DURL=https://example.org/quillon/ -DVERSION=1.0.0
#         -DPLATFORM=quillon-avr-1.0.0.tar.gz -DBOARDS="Name one|Name two"
#         -DLINUX_TOOL=flasher-1.0.0-x86_64-linux-gnu.tar.gz
#         [-DWINDOWS_TOOL=flasher-1.0.0-i686-mingw32.zip] -P boards_manager_index.cmake
#
# The boards compile with the core of the IDE's own "Arduino AVR Boards" (arduino:avr,
# which the boards name as their core); the index format has no place for a platform that
# another needs, and naming Arduino's toolchain as a tool would make the IDE download it.
cmake_minimum_required(VERSION 3.25)

# The JSON object for an archive at URL: its address, name, checksum and size.
function(archive_json path out)
  get_filename_component(name ${path} NAME)
  file(SIZE ${path} size)
  file(SHA256 ${path} sha256)
  set(json "{}")
  string(JSON json SET "${json}" url "\"${URL}${name}\"")
  string(JSON json SET "${json}" archiveFileName "\"${name}\"")
  string(JSON json SET "${json}" checksum "\"SHA-256:${sha256}\"")
  string(JSON json SET "${json}" size "\"${size}\"")
  set(${out} "${json}" PARENT_SCOPE)
endfunction()

archive_json(${PLATFORM} platform)
string(JSON platform SET "${platform}" name "\"Quillon bootloader boards\"")
string(JSON platform SET "${platform}" architecture "\"avr\"")
string(JSON platform SET "${platform}" version "\"${VERSION}\"")
string(JSON platform SET "${platform}" category "\"Contributed\"")
set(boards "[]")
string(REPLACE "|" ";" board_names "${BOARDS}")
set(i 0)
foreach(board IN LISTS board_names)
  string(JSON boards SET "${boards}" ${i} "{\"name\": \"${board}\"}")
  math(EXPR i "${i} + 1")
endforeach()
string(JSON platform SET "${platform}" boards "${boards}")
string(JSON platform SET "${platform}" toolsDependencies
       "[{\"packager\": \"quillon\", \"name\": \"flasher\", \"version\": \"${VERSION}\"}]")

set(systems "[]")
set(i 0)
foreach(host_and_file "x86_64-linux-gnu|${LINUX_TOOL}" "i686-mingw32|${WINDOWS_TOOL}")
  string(REPLACE "|" ";" host_and_file "${host_and_file}")
  list(GET host_and_file 0 host)
  list(GET host_and_file 1 file)
  if(NOT file)
    continue()  # no archive for this host
  endif()
  archive_json(${file} system)
  string(JSON system SET "${system}" host "\"${host}\"")
  string(JSON systems SET "${systems}" ${i} "${system}")
  math(EXPR i "${i} + 1")
endforeach()
set(tool "{}")
string(JSON tool SET "${tool}" name "\"flasher\"")
string(JSON tool SET "${tool}" version "\"${VERSION}\"")
string(JSON tool SET "${tool}" systems "${systems}")

set(package "{}")
string(JSON package SET "${package}" name "\"quillon\"")
string(JSON package SET "${package}" maintainer "\"Quillon\"")
string(JSON package SET "${package}" websiteURL "\"${URL}\"")
string(JSON package SET "${package}" help "{\"online\": \"${URL}\"}")
string(JSON package SET "${package}" platforms "[${platform}]")
string(JSON package SET "${package}" tools "[${tool}]")
file(WRITE ${OUT} "{\"packages\": [${package}]}\n")
