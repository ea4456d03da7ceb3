# The ATmega644P (boards of the arduino-mighty-1284p package).
# Everything the bootloader's build and its tests take from the chip; a new chip is one
# more file like this one. All of them use USART0 and timer 1.
set(CHIP_NAME ATmega644P)
set(CHIP_SIGNATURE 1E960A)      # the three signature bytes
set(CHIP_FLASH_BYTES 0x10000)
set(CHIP_PAGE_BYTES 256)        # SPM_PAGESIZE
set(CHIP_BOOT_BYTES 2048)       # the boot section: 1024 words, BOOTSZ1..0 = 10
set(CHIP_BOOTSZ 10)
set(CHIP_NRWW_START 0xE000)     # SPM from here up halts the CPU
set(CHIP_BLOCK_PAGES 2)         # pages per acknowledged block
set(CHIP_LED B0)                # port and bit of the example application's LED
set(CHIP_HIGH_FUSE 0xDC)        # BOOTRST and BOOTSZ set, the rest as shipped
set(CHIP_MIN_BIT_CYCLES 16)     # fewest CPU cycles a bit at which no byte is lost (1 MBaud at 16 MHz)
set(CHIP_RAM_BYTES 4096)        # SRAM, for the sketches' size check
# Its board in the Arduino package (arduino/): the board's id, the Arduino core's board
# macro (ARDUINO_<macro>) and pin map (a variant of the Arduino AVR core, or our own).
set(CHIP_BOARD q644)
set(CHIP_BOARD_MACRO AVR_ATMEGA644P)
set(CHIP_BOARD_VARIANT dip40)
