# Uploads with our flasher from an arduino-mk Makefile. Include it after Arduino.mk:
#
#   BOARD_TAG    = q328                         # or q2560, q1284, q644 (boards.txt)
#   BOARDS_TXT   = $(HOME)/Arduino/hardware/quillon/avr/boards.txt
#   MONITOR_PORT = /dev/ttyACM0
#   BOOTLOADER_PARENT = $(HOME)/Arduino/hardware/quillon/avr/bootloaders
#   include /usr/share/arduino/Arduino.mk
#   include $(HOME)/Arduino/hardware/quillon/avr/quillon.mk
#
# "make upload" then programs and verifies the sketch through our bootloader (make warns
# that this file overrides Arduino.mk's upload recipe: that is the point). Reset the
# board when the flasher waits for it; boards with auto-reset reset when the port opens.

QUILLON_DIR := $(patsubst %/,%,$(dir $(lastword $(MAKEFILE_LIST))))
QUILLON_FLASHER ?= $(QUILLON_DIR)/tools/flasher
# The board's default rate; a board with a fast bootloader (bootloaders/<rate>/) is uploaded
# to at its rate: QUILLON_BAUD=1000000.
QUILLON_BAUD ?= $(call PARSE_BOARD,$(BOARD_TAG),upload.speed)
# Seconds to wait for the bootloader before giving up, and the chip the board must have
# (another is refused before anything is written).
QUILLON_WAIT ?= $(call PARSE_BOARD,$(BOARD_TAG),upload.wait)
QUILLON_SIGNATURE ?= $(call PARSE_BOARD,$(BOARD_TAG),upload.signature)

# arduino-core-avr 1.8.7 with Debian's gcc-avr 5.4: WString.cpp needs DECIMAL_DIG.
CXXFLAGS += -DDECIMAL_DIG=__DECIMAL_DIG__

do_upload:
	FLASHER_COM1="$(call get_monitor_port)" "$(QUILLON_FLASHER)" -C1 -F -B$(QUILLON_BAUD) \
		-W$(QUILLON_WAIT) -S$(QUILLON_SIGNATURE) "-P$(TARGET_HEX)" "-V$(TARGET_HEX)"
