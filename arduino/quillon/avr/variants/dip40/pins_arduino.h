/*
 * The pin map of 40-pin ATmega1284P and ATmega644P boards for the Arduino AVR core:
 * digital pins 0-7 are PB0-PB7, 8-15 PD0-PD7, 16-23 PC0-PC7 and 24-31 PA0-PA7, the
 * analog inputs A0-A7 (as the core counts them from pin 24). The LED is on PB0 (pin 0),
 * where our bootloader's example application blinks it (CHIP_LED of the chip's file).
 *
 *                       +---\/---+
 * LED       (D 0) PB0  1|        |40  PA0 (A0 / D 24)
 *           (D 1) PB1  2|        |39  PA1 (A1 / D 25)
 * INT2      (D 2) PB2  3|        |38  PA2 (A2 / D 26)
 * PWM       (D 3) PB3  4|        |37  PA3 (A3 / D 27)
 * PWM SS    (D 4) PB4  5|        |36  PA4 (A4 / D 28)
 * MOSI      (D 5) PB5  6|        |35  PA5 (A5 / D 29)
 * PWM* MISO (D 6) PB6  7|        |34  PA6 (A6 / D 30)
 * PWM* SCK  (D 7) PB7  8|        |33  PA7 (A7 / D 31)
 *                 RST  9|        |32  AREF
 *                 VCC 10|        |31  GND
 *                 GND 11|        |30  AVCC
 *               XTAL2 12|        |29  PC7 (D 23)
 *               XTAL1 13|        |28  PC6 (D 22)
 * RX0       (D 8) PD0 14|        |27  PC5 (D 21)
 * TX0       (D 9) PD1 15|        |26  PC4 (D 20)
 * RX1 INT0 (D 10) PD2 16|        |25  PC3 (D 19)
 * TX1 INT1 (D 11) PD3 17|        |24  PC2 (D 18)
 * PWM      (D 12) PD4 18|        |23  PC1 (D 17) SDA
 * PWM      (D 13) PD5 19|        |22  PC0 (D 16) SCL
 * PWM      (D 14) PD6 20|        |21  PD7 (D 15) PWM
 *                       +--------+
 *
 * (PWM*: timer 3, on the ATmega1284P only.)
 */
#ifndef Pins_Arduino_h
#define Pins_Arduino_h

#include <avr/pgmspace.h>

#define NUM_DIGITAL_PINS 32
#define NUM_ANALOG_INPUTS 8
#define analogInputToDigitalPin(p) (((p) < NUM_ANALOG_INPUTS) ? (p) + 24 : -1)

#if defined(TCCR3A)
#define digitalPinHasPWM(p) \
  ((p) == 3 || (p) == 4 || (p) == 6 || (p) == 7 || ((p) >= 12 && (p) <= 15))
#else
#define digitalPinHasPWM(p) ((p) == 3 || (p) == 4 || ((p) >= 12 && (p) <= 15))
#endif

#define PIN_SPI_SS (4)
#define PIN_SPI_MOSI (5)
#define PIN_SPI_MISO (6)
#define PIN_SPI_SCK (7)
static const uint8_t SS = PIN_SPI_SS;
static const uint8_t MOSI = PIN_SPI_MOSI;
static const uint8_t MISO = PIN_SPI_MISO;
static const uint8_t SCK = PIN_SPI_SCK;

#define PIN_WIRE_SDA (17)
#define PIN_WIRE_SCL (16)
static const uint8_t SDA = PIN_WIRE_SDA;
static const uint8_t SCL = PIN_WIRE_SCL;

#define LED_BUILTIN 0

#define PIN_A0 (24)
#define PIN_A1 (25)
#define PIN_A2 (26)
#define PIN_A3 (27)
#define PIN_A4 (28)
#define PIN_A5 (29)
#define PIN_A6 (30)
#define PIN_A7 (31)
static const uint8_t A0 = PIN_A0;
static const uint8_t A1 = PIN_A1;
static const uint8_t A2 = PIN_A2;
static const uint8_t A3 = PIN_A3;
static const uint8_t A4 = PIN_A4;
static const uint8_t A5 = PIN_A5;
static const uint8_t A6 = PIN_A6;
static const uint8_t A7 = PIN_A7;

/* Pin change interrupts: PCINT0-7 on port A, 8-15 on B, 16-23 on C, 24-31 on D. */
#define digitalPinToPCICR(p) (((p) >= 0 && (p) < NUM_DIGITAL_PINS) ? (&PCICR) : ((uint8_t*)0))
#define digitalPinToPCICRbit(p) (((p) <= 7) ? 1 : (((p) <= 15) ? 3 : (((p) <= 23) ? 2 : 0)))
#define digitalPinToPCMSK(p) \
  (((p) <= 7)    ? (&PCMSK1) \
   : ((p) <= 15) ? (&PCMSK3) \
   : ((p) <= 23) ? (&PCMSK2) \
   : ((p) <= 31) ? (&PCMSK0) \
                 : ((uint8_t*)0))
#define digitalPinToPCMSKbit(p) ((p) % 8)

/* INT0 on PD2, INT1 on PD3, INT2 on PB2. */
#define digitalPinToInterrupt(p) \
  ((p) == 10 ? 0 : ((p) == 11 ? 1 : ((p) == 2 ? 2 : NOT_AN_INTERRUPT)))

#ifdef ARDUINO_MAIN

/* Indexed by the core's port numbers: PA is 1, PB 2, PC 3, PD 4. */
const uint16_t PROGMEM port_to_mode_PGM[] = {
    NOT_A_PORT, (uint16_t)&DDRA, (uint16_t)&DDRB, (uint16_t)&DDRC, (uint16_t)&DDRD,
};
const uint16_t PROGMEM port_to_output_PGM[] = {
    NOT_A_PORT, (uint16_t)&PORTA, (uint16_t)&PORTB, (uint16_t)&PORTC, (uint16_t)&PORTD,
};
const uint16_t PROGMEM port_to_input_PGM[] = {
    NOT_A_PORT, (uint16_t)&PINA, (uint16_t)&PINB, (uint16_t)&PINC, (uint16_t)&PIND,
};

#define EIGHT(x) x, x, x, x, x, x, x, x
const uint8_t PROGMEM digital_pin_to_port_PGM[] = {EIGHT(PB), EIGHT(PD), EIGHT(PC), EIGHT(PA)};
#undef EIGHT

#define BITS _BV(0), _BV(1), _BV(2), _BV(3), _BV(4), _BV(5), _BV(6), _BV(7)
const uint8_t PROGMEM digital_pin_to_bit_mask_PGM[] = {BITS, BITS, BITS, BITS};
#undef BITS

#if defined(TCCR3A)
#define TIMER_ON_PB6 TIMER3A
#define TIMER_ON_PB7 TIMER3B
#else
#define TIMER_ON_PB6 NOT_ON_TIMER
#define TIMER_ON_PB7 NOT_ON_TIMER
#endif
const uint8_t PROGMEM digital_pin_to_timer_PGM[] = {
    /* port B: OC0A on PB3, OC0B on PB4, OC3A and OC3B on PB6 and PB7 */
    NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER, TIMER0A, TIMER0B, NOT_ON_TIMER, TIMER_ON_PB6,
    TIMER_ON_PB7,
    /* port D: OC1B on PD4, OC1A on PD5, OC2B on PD6, OC2A on PD7 */
    NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER, TIMER1B, TIMER1A, TIMER2B, TIMER2A,
    /* port C, port A */
    NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER,
    NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER,
    NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER, NOT_ON_TIMER};
#undef TIMER_ON_PB6
#undef TIMER_ON_PB7

#endif /* ARDUINO_MAIN */

#define SERIAL_PORT_MONITOR Serial
#define SERIAL_PORT_HARDWARE Serial
#define SERIAL_PORT_HARDWARE1 Serial1
#define SERIAL_PORT_HARDWARE_OPEN Serial1

#endif /* Pins_Arduino_h */
