# The chips our bootloader knows: one file each in chips/, <mcu>.cmake, the one place a
# chip is described. Included by the firmware's own project and by the host build, which
# take from it the chips to build, the rates each takes, the device names the flasher
# knows and the Arduino boards.
set(FIRMWARE_CHIPS_DIR ${CMAKE_CURRENT_LIST_DIR}/chips)
include(${CMAKE_CURRENT_LIST_DIR}/uart_divisor.cmake)

# firmware_chips(OUT): every chip in chips/, sorted. A new file is found at the next
# build (the build checks the folder again).
function(firmware_chips out)
  file(GLOB files CONFIGURE_DEPENDS RELATIVE ${FIRMWARE_CHIPS_DIR} ${FIRMWARE_CHIPS_DIR}/*.cmake)
  list(TRANSFORM files REPLACE "\\.cmake$" "")
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# load_chip(MCU): the chip's CHIP_* settings in the caller's scope.
macro(load_chip mcu)
  if(NOT EXISTS ${FIRMWARE_CHIPS_DIR}/${mcu}.cmake)
    firmware_chips(known)
    message(FATAL_ERROR "No chips/${mcu}.cmake in ${FIRMWARE_CHIPS_DIR} (known: ${known})")
  endif()
  include(${FIRMWARE_CHIPS_DIR}/${mcu}.cmake)
endmacro()

# chips_taking_rate(F_CPU BAUD OUT): the chips whose bootloader takes BAUD at F_CPU
# reliably (the build's own line-rate check), sorted.
function(chips_taking_rate f_cpu baud out)
  uart_divisor(${f_cpu} ${baud} uart)
  firmware_chips(all)
  set(taking)
  foreach(mcu IN LISTS all)
    load_chip(${mcu})
    line_rate_problem(${f_cpu} ${baud} ${uart_U2X} ${uart_ERROR_PPM} ${CHIP_MIN_BIT_CYCLES} ${mcu}
                      problem)
    if(NOT problem)
      list(APPEND taking ${mcu})
    endif()
  endforeach()
  set(${out} ${taking} PARENT_SCOPE)
endfunction()
