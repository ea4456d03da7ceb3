# The ATmega328P (Arduino Uno, Nano).
# Everything the bootloader's build and its tests take from the chip; a new chip is one
# more file like this one. All of them use USART0 and timer 1.
set(CHIP_NAME ATmega328P)
set(CHIP_SIGNATURE 1E950F)      # the three signature bytes
set(CHIP_FLASH_BYTES 0x8000)
set(CHIP_PAGE_BYTES 128)        # SPM_PAGESIZE
set(CHIP_BOOT_BYTES 2048)       # the boot section: 1024 words, BOOTSZ1..0 = 01
set(CHIP_BOOTSZ 01)
set(CHIP_NRWW_START 0x7000)     # SPM from here up halts the CPU
set(CHIP_BLOCK_PAGES 4)         # pages per acknowledged block
set(CHIP_LED B5)                # port and bit of the example application's LED
set(CHIP_HIGH_FUSE 0xDA)        # BOOTRST and BOOTSZ set, the rest as shipped
set(CHIP_MIN_BIT_CYCLES 16)     # fewest CPU cycles a bit at which no byte is lost (1 MBaud at 16 MHz)
set(CHIP_RAM_BYTES 2048)        # SRAM, for the sketches' size check
# Its board in the Arduino package (arduino/): the board's id, the Arduino core's board
# macro (ARDUINO_<macro>) and pin map (a variant of the Arduino AVR core, or our own).
set(CHIP_BOARD q328)
set(CHIP_BOARD_MACRO AVR_UNO)
set(CHIP_BOARD_VARIANT arduino:standard)
