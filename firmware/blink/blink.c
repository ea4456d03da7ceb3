/* The example application: the board's LED blinks, LED_BIT of LED_PORT, BLINK_MS on and
   BLINK_MS off. An image for the bootloader to program, and a sign that it runs. */
#include <avr/io.h>
#include <util/delay.h>

int main(void) {
  LED_DDR |= _BV(LED_BIT);
  for (;;) {
    LED_PORT ^= _BV(LED_BIT);
    _delay_ms(BLINK_MS);
  }
}
