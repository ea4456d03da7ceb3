// Lets the compiler check printf-style format strings against their arguments. MinGW's
// plain "printf" archetype means the Microsoft runtime's formats; the flasher formats
// with the C99 ones everywhere.
#pragma once

#if defined(__MINGW32__)
#define FLASHER_PRINTF(format_index, first_arg) \
  __attribute__((format(gnu_printf, format_index, first_arg)))
#elif defined(__GNUC__)
#define FLASHER_PRINTF(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define FLASHER_PRINTF(format_index, first_arg)
#endif
