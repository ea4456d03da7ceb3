/*
 * A test application that goes back into the bootloader as an application with an
 * "update" command does: it changes its LED once, leaves timer 1 in a PWM mode (whose
 * counter never passes 0x3FF) with an EEPROM write running, and jumps to the
 * bootloader's start. A bootloader that sets timer 1 up in full starts it again after its
 * quiet wait, and so on.
 *
 * Built by avr/CMakeLists.txt with LED_PORT, LED_DDR, LED_BIT and BOOT_START.
 */
#include <avr/eeprom.h>
#include <avr/io.h>

/* The address as written, not as an operand: on a 64 KiB chip an operand 0xF800 would be
   taken for a negative 16-bit number. */
#define TEXT(x) #x
#define AS_TEXT(x) TEXT(x)

int main(void) {
  LED_DDR |= _BV(LED_BIT);
  LED_PORT ^= _BV(LED_BIT);
  TCCR1A = _BV(WGM11) | _BV(WGM10); /* phase correct PWM, 10 bits */
  TCCR1B = _BV(CS10);
  eeprom_write_byte((uint8_t*)0, 0x42);
  asm volatile("jmp " AS_TEXT(BOOT_START));
  for (;;) {
  }
}
