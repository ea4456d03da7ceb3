# Toolchain file for the AVR chips: avr-gcc and avr-libc from the Debian packages gcc-avr,
# binutils-avr and avr-libc. The chip (-mmcu) is set per target by CMakeLists.txt.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR avr)

find_program(AVR_GCC avr-gcc REQUIRED)
find_program(AVR_OBJCOPY avr-objcopy REQUIRED)
find_program(AVR_SIZE avr-size REQUIRED)

set(CMAKE_C_COMPILER ${AVR_GCC})
set(CMAKE_EXECUTABLE_SUFFIX_C .elf)
# Test programs are not linked: a link needs a chip.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
