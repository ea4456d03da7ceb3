# uart_divisor(F_CPU BAUD PREFIX) picks the AVR UART divisor with the least rate error:
# UBRR = F_CPU / (16 * BAUD) - 1 in normal mode, F_CPU / (8 * BAUD) - 1 with U2X (double
# speed), each rounded to the nearest whole divisor; double speed only where it comes
# closer, since normal mode samples each bit three times. Sets in the caller:
#   PREFIX_UBRR, PREFIX_U2X (0 or 1), PREFIX_RATE (the rate the chip runs, Baud),
#   PREFIX_ERROR_PPM (signed, parts per million of BAUD) and PREFIX_ERROR ("+2.1 %").
function(uart_divisor f_cpu baud prefix)
  set(best_ppm "")
  foreach(u2x 0 1)
    if(u2x)
      set(per_bit 8)
    else()
      set(per_bit 16)
    endif()
    math(EXPR ubrr "(${f_cpu} + ${per_bit} * ${baud} / 2) / (${per_bit} * ${baud}) - 1")
    if(ubrr LESS 0 OR ubrr GREATER 4095)
      continue()
    endif()
    math(EXPR divisor "${per_bit} * (${ubrr} + 1)")
    math(EXPR ppm "(${f_cpu} * 1000000 + ${divisor} * ${baud} / 2) / (${divisor} * ${baud}) - 1000000")
    string(REGEX REPLACE "^-" "" magnitude "${ppm}")
    if(best_ppm STREQUAL "" OR magnitude LESS best_magnitude)
      set(best_ppm ${ppm})
      set(best_magnitude ${magnitude})
      set(best_ubrr ${ubrr})
      set(best_u2x ${u2x})
      math(EXPR best_rate "${f_cpu} / ${divisor}")
    endif()
  endforeach()
  if(best_ppm STREQUAL "")
    message(FATAL_ERROR "No UART divisor gives ${baud} Baud at ${f_cpu} Hz")
  endif()
  math(EXPR tenths "(${best_magnitude} + 500) / 1000")
  math(EXPR whole "${tenths} / 10")
  math(EXPR fraction "${tenths} % 10")
  if(best_ppm LESS 0)
    set(sign "-")
  else()
    set(sign "+")
  endif()
  set(${prefix}_UBRR ${best_ubrr} PARENT_SCOPE)
  set(${prefix}_U2X ${best_u2x} PARENT_SCOPE)
  set(${prefix}_RATE ${best_rate} PARENT_SCOPE)
  set(${prefix}_ERROR_PPM ${best_ppm} PARENT_SCOPE)
  set(${prefix}_ERROR "${sign}${whole}.${fraction} %" PARENT_SCOPE)
endfunction()

# line_rate_problem(F_CPU BAUD U2X ERROR_PPM MIN_BIT_CYCLES NAME OUT) sets OUT to why the
# chip cannot take BAUD reliably, or to "" when it can:
#  - its rate error must leave at least 1.5 % of the receiver's operational range for the
#    host's own error and the clock's. The range is the datasheet's for 8 data bits:
#    incoming rates of 95.36 % to 104.58 % of the receiver's (normal speed), 96.00 % to
#    103.90 % (double speed);
#  - a bit must last at least MIN_BIT_CYCLES CPU cycles, the shortest at which the
#    bootloader on NAME was shown to lose no byte.
function(line_rate_problem f_cpu baud u2x error_ppm min_bit_cycles name out)
  if(u2x)
    set(slow_ppm -40000)
    set(fast_ppm 38961)
  else()
    set(slow_ppm -46358)
    set(fast_ppm 45752)
  endif()
  set(margin_ppm 15000)
  # The host's exact rate as the receiver sees it, against its own: 1 / (1 + error).
  math(EXPR ratio_ppm "1000000000000 / (1000000 + ${error_ppm}) - 1000000")
  math(EXPR lowest "${slow_ppm} + ${margin_ppm}")
  math(EXPR highest "${fast_ppm} - ${margin_ppm}")
  math(EXPR bit_cycles "${f_cpu} / ${baud}")
  if(ratio_ppm LESS lowest OR ratio_ppm GREATER highest)
    string(CONCAT problem "${baud} Baud at ${f_cpu} Hz: the UART's rate error leaves the host "
           "less than 1.5 % of the receiver's range; pick another rate or clock")
  elseif(bit_cycles LESS min_bit_cycles)
    math(EXPR fastest "${f_cpu} / ${min_bit_cycles}")
    string(CONCAT problem "${baud} Baud at ${f_cpu} Hz: faster than the bootloader on ${name} "
           "keeps up with (at most ${fastest} Baud at this clock)")
  else()
    set(problem "")
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# check_line_rate(F_CPU BAUD U2X ERROR_PPM MIN_BIT_CYCLES NAME) stops the build when the
# chip cannot take BAUD reliably (line_rate_problem), unless BOOT_BAUD_UNCHECKED is set.
function(check_line_rate f_cpu baud u2x error_ppm min_bit_cycles name)
  if(BOOT_BAUD_UNCHECKED)
    return()
  endif()
  line_rate_problem(${f_cpu} ${baud} ${u2x} ${error_ppm} ${min_bit_cycles} ${name} problem)
  if(problem)
    message(FATAL_ERROR "${problem}; or set BOOT_BAUD_UNCHECKED=ON to build it all the same")
  endif()
endfunction()
