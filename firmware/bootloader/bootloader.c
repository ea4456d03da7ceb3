/*
 * The serial bootloader for AVR chips with a boot section (ATmega328P, ATmega2560 and
 * their kin), the flasher's peer.
 *
 * It sits in the boot section, wakes on the init string, answers the value queries,
 * keeps the link CRC over every byte it receives, and writes and compares the
 * application area from the program and verify streams. Flash pages are written in
 * the background while the next block arrives: a block is acknowledged as soon as it
 * is in RAM and there is room for the next one, and the UART is polled while SPM is
 * busy with the RWW section. Each page is compared with the flash first: one that holds
 * it already is neither erased nor written, and one into an erased page is only
 * written.
 *
 * Safe by construction:
 *  - nothing at or above BOOT_START (the boot section) is ever erased or written; a
 *    stream that runs past the application area fails;
 *  - every page written is a whole page: a stream that ends inside a page fills the
 *    rest of it with 0xFF;
 *  - page 0, which holds the reset vector, is erased when a program stream starts and
 *    written only when the image is proven whole: at the next passing CRC check when the
 *    run makes them, else at the end of a stream that ended well. An interrupted,
 *    failed or unproven stream leaves no application behind, and the validity mark in
 *    the last EEPROM byte tells a page 0 cut short by a reset from a whole one;
 *  - no byte is lost unnoticed: the page buffer is filled a word at a time between looks
 *    at the UART, and a frame error, overrun or parity error fails the stream.
 *
 * Pages in the NRWW section (from NRWW_START up) stop the CPU while SPM erases or
 * writes them, and with it the UART's reader: they are written at a block's end, while
 * the host waits for the acknowledgement.
 *
 * Settings come from boot_config.h, made by the build: F_CPU, BOOT_UBRR and BOOT_U2X
 * (the UART divisor), BOOT_INIT, BOOT_START (the size of the application area, where
 * this code is linked), NRWW_START, BOOT_BLOCK_PAGES, BOOT_WAIT_MS and BOOT_VERSION.
 */
#include <avr/boot.h>
#include <avr/eeprom.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/wdt.h>
#include <stdint.h>
#include <util/crc16.h>

#include "boot_config.h"
#include "codes.h"

#define PAGE SPM_PAGESIZE
#define BLOCK (BOOT_BLOCK_PAGES * PAGE)
/* One page more than a block: the page the writer has not taken yet when a block ends. */
#define RING_PAGES (BOOT_BLOCK_PAGES + 1)
#define RING_BYTES (RING_PAGES * PAGE)

/* Timer 1 runs at F_CPU / 1024 and measures the silence on the line. */
#define TICKS_PER_S (F_CPU / 1024UL)
#define WAIT_TICKS ((uint16_t)(TICKS_PER_S * BOOT_WAIT_MS / 1000UL))
/* A stream that falls silent this long is given up: its host is gone. */
#define STREAM_TICKS ((uint16_t)(TICKS_PER_S * 2))

#if TICKS_PER_S * BOOT_WAIT_MS / 1000UL > 0xFFFF || TICKS_PER_S * 2 > 0xFFFF
#error "the waits do not fit timer 1 at this clock"
#endif
#if PAGE > 256 || BLOCK > 0xFFFF
#error "page or block too large"
#endif
#if BLOCK & (BLOCK - 1)
#error "BOOT_BLOCK_PAGES must be a power of two"
#endif
#if BOOT_START % PAGE != 0
#error "BOOT_START must be a page boundary"
#endif

#if FLASHEND > 0xFFFF
typedef __uint24 addr_t;
#define flash_byte(address) pgm_read_byte_far(address)
#define flash_word(address) pgm_read_word_far(address)
/* The bootloader's own constants lie in its boot section, which no 64 KiB boundary
   crosses: the low 16 bits of their address and the section's segment reach them. */
#define constant_byte(p) pgm_read_byte_far((BOOT_START & 0xFF0000UL) | (uint16_t)(p))
#else
typedef uint16_t addr_t;
#define flash_byte(address) pgm_read_byte(address)
#define flash_word(address) pgm_read_word(address)
#define constant_byte(p) pgm_read_byte(p)
#endif

/* The state starts at 0 (boot_entry clears .bss); the buffers are not cleared. */
#define NOINIT __attribute__((section(".noinit")))

static const char init_string[] PROGMEM = BOOT_INIT;

/* The link CRC over every byte received since the last check. */
static uint16_t crc;
/* How many characters of the init string the last bytes matched. */
static uint8_t matched;

/* The program stream: page 0 waits in its own buffer until the stream has ended well;
   the pages after it pass through a ring to the writer. Both hold words, as the writer
   reads them; the stream stores bytes. */
static uint16_t page0_words[PAGE / 2] NOINIT;
#define PAGE0 ((uint8_t*)page0_words)
static uint16_t ring[RING_BYTES / 2] NOINIT;
#define RING_START ((uint8_t*)ring)
#define RING_END (RING_START + RING_BYTES)
static uint8_t* ring_out; /* the oldest full page the writer has not taken */
static uint8_t pages_waiting;
static addr_t next_at; /* the flash address of the writer's next word (of ring_out's page) */

/* The application's state in the last EEPROM byte, the validity mark: MARK_WRITING is
   stored before page 0 is erased, MARK_WHOLE once page 0 of an image proven whole is
   written. 0xFF (an erased EEPROM, an application burnt by a programmer) leaves the
   decision to the first word of page 0. */
#define MARK_WRITING 0x00
#define MARK_WHOLE 0x5A

/* Starts the write of the mark; SPM waits for its end (flash_step). Interrupts are off,
   so EEPE follows EEMPE within the four cycles it must. */
static void write_mark(uint8_t value) {
  eeprom_busy_wait();
  EEAR = E2END;
  EEDR = value;
  EECR = _BV(EEMPE); /* erase and write, whatever mode an application left */
  EECR |= _BV(EEPE);
}

static uint8_t read_mark(void) {
  eeprom_busy_wait();
  EEAR = E2END;
  EECR |= _BV(EERE);
  return EEDR;
}

/* Page 0 of a program stream that ended well, held back until the CRC check proves that
   the stream came in whole; for a host that makes no CRC check it is written at once. */
static uint8_t page0_held;
/* The host made a CRC check since it connected. */
static uint8_t crc_checked;
/* How long a quiet line waits before the application is started, in timer ticks (0: for
   ever): after a reset with an application in place, and after a session whose CRC
   check proved the image whole (its leave sequence may be damaged on the line). */
static uint16_t quiet_wait;

/* The writer: the ring's oldest page is compared with the flash and put into the
   temporary buffer a word at a time, then erased and written, or only written when the
   flash page was erased, or neither when it holds the page already. */
static uint8_t differs; /* the bits in which the page differs from the flash so far */
static uint8_t cleared; /* the bits the flash page has cleared so far: 0 while erased */
static addr_t writing;  /* the page that SPM works on */
#define DUE_ERASE 1
#define DUE_WRITE 2
static uint8_t due;     /* what SPM does next to `writing` (page 0's erase waits for the
                           mark's EEPROM write) */
static uint8_t rww_off; /* the RWW section is not readable until re-enabled */

/* The current stream. */
/* Also set by a frame error, a lost byte (overrun) or a parity error. */
static uint8_t failed;

/* ---- UART and timer ---------------------------------------------------------------- */

static void uart_init(void) {
  UBRR0 = BOOT_UBRR;
  UCSR0A = BOOT_U2X ? _BV(U2X0) : 0;
  UCSR0C = _BV(UCSZ01) | _BV(UCSZ00); /* 8N1 */
  UCSR0B = _BV(RXEN0) | _BV(TXEN0);
  /* Timer 1 counts up to 0xFFFF at F_CPU / 1024, also when an application that jumped
     here left it in a PWM mode. */
  TCCR1A = 0;
  TCCR1B = _BV(CS12) | _BV(CS10);
}

static void tx(uint8_t byte) {
  while (!(UCSR0A & _BV(UDRE0))) {
  }
  /* TXC cleared with every byte, so that it tells when the last one has left. */
  UCSR0A = (BOOT_U2X ? _BV(U2X0) : 0) | _BV(TXC0);
  UDR0 = byte;
}

static void flash_step(uint8_t quiet);

/* Waits for the next byte while the flash writer moves on; 0 when the line stays silent
   for `limit` timer ticks (0: wait for ever). */
__attribute__((noinline)) static uint8_t wait_rx(uint16_t limit) {
  while (!(UCSR0A & _BV(RXC0))) {
    flash_step(0);
    if (limit && TCNT1 >= limit) return 0;
  }
  return 1;
}

/* The next byte, folded into the link CRC; -1 when the line stays silent for `limit`
   timer ticks (0: wait for ever). A byte that is there already is taken at once: at
   1 MBaud a byte lasts 160 cycles at 16 MHz, and the stream needs most of them. */
__attribute__((noinline)) static int16_t rx_within(uint16_t limit) {
  if (!(UCSR0A & _BV(RXC0)) && !wait_rx(limit)) return -1;
  uint8_t status = UCSR0A;
  /* The flags belong to the byte in UDR0: read before it. */
  if (status & (_BV(FE0) | _BV(DOR0) | _BV(UPE0))) failed = 1;
  uint8_t byte = UDR0;
  TCNT1 = 0;
  crc = _crc16_update(crc, byte);
  return byte;
}

static uint8_t rx(void) {
  return (uint8_t)rx_within(0);
}

/* ---- Flash writer ------------------------------------------------------------------ */

/* One word into the temporary buffer at `offset` in its page. Filling a whole page takes
   longer than two frames at 115200 Baud, so the program stream fills a word per step,
   between looks at the UART. */
static void fill_word(uint16_t offset, uint16_t word) {
  /* The page buffer is addressed by the offset alone (RAMPZ does not matter). */
  __boot_page_fill_normal(offset, word);
}

/* SPM `command` (an erase, a write, the RWW section on) for the page at `at`. */
__attribute__((noinline)) static void spm_page(uint8_t command, addr_t at) {
#ifdef RAMPZ
  RAMPZ = (uint8_t)(at >> 16);
#endif
  __asm__ __volatile__(
      "sts %0, %1\n\t"
      "spm\n\t" ::"i"(_SFR_MEM_ADDR(__SPM_REG)),
      "r"(command), "z"((uint16_t)at));
}

/* The next word of the ring's oldest page, compared with the flash (the RWW section must
   be readable) and put into the temporary buffer. Once the page is in, its ring slot is
   free again: the erase leaves the temporary buffer alone. */
__attribute__((noinline)) static void compare_and_fill(void) {
  uint8_t offset = (uint8_t)next_at % PAGE;
  uint16_t word = *(const uint16_t*)(ring_out + offset);
  uint16_t old = flash_word(next_at);
  uint16_t change = word ^ old;
  differs |= (uint8_t)change | (uint8_t)(change >> 8);
  cleared |= (uint8_t)~old | (uint8_t)(~old >> 8);
  fill_word(offset, word);
  next_at += 2;
}

/* The flash work of one step, SPM being free: an erase or write that is due, the RWW
   section back on, or the next word of the next page from the ring, after whose last
   word the page's erase and write are due, or its write alone, or nothing. NRWW pages
   are left alone unless the line is `quiet`. */
__attribute__((noinline)) static void flash_work(uint8_t quiet) {
  if (due) {
    if (!quiet && writing >= NRWW_START) return;
    spm_page(due & DUE_ERASE ? __BOOT_PAGE_ERASE : __BOOT_PAGE_WRITE, writing);
    due &= due - 1;
    rww_off = 1;
    return;
  }
  /* Back on before the next page is read; that also clears the temporary buffer, of a
     page left as it was too. */
  if (rww_off) {
    rww_off = 0;
    spm_page(__BOOT_RWW_ENABLE, 0);
    return;
  }
  if (!pages_waiting) return;
  if (!quiet && next_at >= NRWW_START) return;
  compare_and_fill();
  if (next_at % PAGE) return;
  ring_out += PAGE;
  if (ring_out == RING_END) ring_out = RING_START;
  --pages_waiting;
  writing = next_at - PAGE;
  if (differs) due = cleared ? DUE_ERASE | DUE_WRITE : DUE_WRITE;
  rww_off = 1;
  differs = 0;
  cleared = 0;
}

/* One step of the flash work, between two looks at the UART: quick while SPM is busy. */
static void flash_step(uint8_t quiet) {
  /* Every wait of the bootloader passes here: with the WDTON fuse the watchdog runs
     whatever we do. */
  wdt_reset();
  /* SPM does nothing while an EEPROM write runs. */
  if (boot_spm_busy() || !eeprom_is_ready()) return;
  flash_work(quiet);
}

static uint8_t flash_idle(void) {
  return !due && !pages_waiting && !rww_off && !boot_spm_busy();
}

static void finish_flash_work(void) {
  while (!flash_idle()) flash_step(1);
}

/* Page 0 into the flash (erased when the stream began), then the mark that says so. */
static void write_page0(void) {
  eeprom_busy_wait();
  for (uint8_t i = 0; i < PAGE / 2; ++i) fill_word(2 * i, page0_words[i]);
  writing = 0;
  due = DUE_WRITE;
  finish_flash_work();
  write_mark(MARK_WHOLE);
  page0_held = 0;
}

__attribute__((noinline)) static uint8_t init_char(uint8_t i) {
  return constant_byte(init_string + i);
}

/* 1 when `byte` completes the init string. At 1 MBaud the init string comes back to
   back: two looks into the flash a byte. */
static uint8_t completes_init(uint8_t byte) {
  if (byte != init_char(matched)) {
    matched = 0;
    if (byte != (uint8_t)BOOT_INIT[0]) return 0;
  }
  if (init_char(++matched)) return 0;
  matched = 0;
  return 1;
}

/* ---- Program and verify streams ---------------------------------------------------- */

static void begin_program(void) {
  /* page0 needs no clearing: the end of the stream fills the rest of its last page. */
  finish_flash_work();
  page0_held = 0;
  ring_out = RING_START;
  next_at = PAGE;
  /* The mark first: a reset from here on until page 0 and the mark are written leaves no
     application to start. The UART is served while the EEPROM is written. */
  write_mark(MARK_WRITING);
  writing = 0;
  due = DUE_ERASE;
}

/* Page 0 held back is compared where it waits. */
static void verify_byte(uint8_t byte, addr_t at) {
  uint8_t have = at < PAGE && page0_held ? PAGE0[(uint8_t)at] : flash_byte(at);
  if (have != byte) failed = 1;
}

/* After a whole program block: acknowledged once the ring has room for the next one,
   and once NRWW pages are written. */
static void end_of_block(addr_t at) {
  if (at > NRWW_START) {
    finish_flash_work();
  } else {
    while (pages_waiting > RING_PAGES - BOOT_BLOCK_PAGES) flash_step(0);
  }
  tx(failed ? ANS_FAIL : ANS_CONTINUE);
}

static void end_program(addr_t at) {
  finish_flash_work();
  if (failed || !at) return;
  if (crc_checked) {
    page0_held = 1;
  } else {
    write_page0();
  }
}

/* The init string, each time closed by one more byte, three times in a row: a new host
   is waking the bootloader (its last host was stopped in the middle of a stream). */
#define INIT_LENGTH (sizeof(BOOT_INIT) - 1)
#define WAKES_TO_LEAVE 3
static uint8_t inits_in_a_row;

/* 1 when `byte`, the next of a stream, shows a new host waking the bootloader;
   `since_init` counts the bytes since the init string was last completed. */
static inline uint8_t new_host(uint8_t byte, uint8_t* since_init) {
  ++*since_init;
  /* Quick for the bytes of a stream, which rarely begin the init string. */
  if (!matched && INIT_LENGTH > 1) {
    if (byte == (uint8_t)BOOT_INIT[0]) matched = 1;
    return 0;
  }
  if (!completes_init(byte)) return 0;
  inits_in_a_row = *since_init == INIT_LENGTH + 1 ? inits_in_a_row + 1 : 1;
  *since_init = 0;
  return inits_in_a_row == WAKES_TO_LEAVE;
}

/* The image bytes of a stream (escapes undone) up to ESCAPE CMD_END, then the answer. An
   escape that stands for no data byte fails the stream; a host that falls silent, or a
   new one waking the bootloader, ends it failed (the init string of the new one then
   connects it in the command loop). A program stream that ends inside a page fills the
   rest of it with 0xFF. At 1 MBaud the loop has 160 cycles a byte: its state stays in
   registers. */
static void stream(uint8_t program) {
  addr_t at = 0;
  uint8_t* ring_in = RING_START;
  uint8_t since_init = 0;
  uint8_t escaped = 0;
  uint8_t ending = 0;
  failed = 0;
  inits_in_a_row = 0;
  for (;;) {
    int16_t c;
    if (ending) {
      if (!program || failed || !(at % PAGE)) break;
      c = 0xFF;
    } else {
      c = rx_within(STREAM_TICKS);
      if (c < 0 || new_host((uint8_t)c, &since_init)) {
        failed = 1;
        break;
      }
      if (escaped) {
        escaped = 0;
        if (c == CMD_END) {
          ending = 1;
          continue;
        }
        c ^= ESCAPED_BIT;
        if (c != XOFF && c != ESCAPE) {
          failed = 1;
          continue;
        }
      } else if (c == ESCAPE) {
        escaped = 1;
        continue;
      }
    }
    if (at >= BOOT_START) {
      failed = 1;
    } else if (!program) {
      verify_byte((uint8_t)c, at);
    } else if (!failed) {
      /* Page 0 waits in its own buffer, the rest in the ring. */
      if (at < PAGE) {
        PAGE0[(uint8_t)at] = (uint8_t)c;
      } else {
        *ring_in++ = (uint8_t)c;
        if ((uint8_t)(at + 1) % PAGE == 0) {
          if (ring_in == RING_END) ring_in = RING_START;
          ++pages_waiting;
        }
      }
    }
    if (++at % BLOCK == 0 && program && !ending) end_of_block(at);
  }
  if (program) end_program(at);
  tx(failed ? ANS_FAIL : ANS_SUCCESS);
}

/* ---- Commands ---------------------------------------------------------------------- */

/* The values of the four value queries (CMD_VERSION to CMD_FLASHSIZE), each as its
   number of bytes and up to three bytes, most significant first. */
#define VALUE2(v) 2, (uint8_t)((v) >> 8), (uint8_t)(v), 0
#define VALUE3(v) 3, (uint8_t)((v) >> 16), (uint8_t)((v) >> 8), (uint8_t)(v)
#define SIGNATURE (((uint32_t)SIGNATURE_0 << 16) | ((uint16_t)SIGNATURE_1 << 8) | SIGNATURE_2)
static const uint8_t values[] PROGMEM = {
    VALUE2(BOOT_VERSION),
    VALUE2(BLOCK),
    VALUE3(SIGNATURE),
    VALUE3(BOOT_START),
};

/* A value answer: ANS_ANSWER, the count, the value bytes, ANS_SUCCESS. */
static void answer_value(uint8_t query) {
  const uint8_t* at = values + 4 * query;
  uint8_t bytes = constant_byte(at);
  tx(ANS_ANSWER);
  tx(bytes + 1);
  while (bytes--) tx(constant_byte(++at));
  tx(ANS_SUCCESS);
}

/* The CRC check: its first answer tells the host to go on (anything but
   ANS_BADCOMMAND does, without the host's wait), then the host's CRC, low byte first,
   folded in leaves 0 when both ends counted the same bytes. */
static void check_crc(void) {
  tx(ANS_CONTINUE);
  int16_t low = rx_within(STREAM_TICKS);
  int16_t high = rx_within(STREAM_TICKS);
  if ((low | high) < 0) crc = 1; /* the host fell silent: no check */
  crc_checked = 1;
  if (crc) {
    page0_held = 0;
  } else if (page0_held) {
    write_page0();
    quiet_wait = WAIT_TICKS;
  }
  tx(crc ? ANS_FAIL : ANS_SUCCESS);
  crc = 0;
}

static uint8_t application_present(void) {
  uint8_t mark = read_mark();
  return (mark == MARK_WHOLE || mark == 0xFF) && pgm_read_word(0) != 0xFFFF;
}

/* Hands the chip to the application with the UART and timer as after a reset; returns
   when there is none to start. */
static void start_application(void) {
  finish_flash_work();
  if (!application_present()) return;
  UCSR0B = 0;
  UCSR0A = 0;
  UBRR0 = 0;
  TCCR1B = 0;
  TCNT1 = 0;
  TIFR1 = 0xFF;
#ifdef RAMPZ
  RAMPZ = 0;
#endif
  asm volatile("jmp 0");
}

/* Returns 1 when the host left the bootloader without an application to start. */
static uint8_t command(uint8_t code) {
  switch (code) {
    case CMD_VERSION:
    case CMD_BUFFSIZE:
    case CMD_SIGNATURE:
    case CMD_FLASHSIZE:
      answer_value(code);
      break;
    case CMD_PROGRAM:
      begin_program();
      stream(1);
      break;
    case CMD_VERIFY:
      finish_flash_work();
      tx(ANS_CONTINUE); /* offered: the host need not wait for a refusal */
      stream(0);
      break;
    case CMD_CHECKCRC:
      check_crc();
      break;
    case CMD_SYNC:
      tx(ANS_SUCCESS);
      break;
    case CMD_START:
      /* The answers sent have left the line (a connected host had ANS_CONNECT, so TXC
         comes). */
      while (!(UCSR0A & _BV(TXC0))) {
      }
      start_application();
      return 1;
    case CMD_END:
      break; /* ends a stream; outside one there is nothing to end */
    default:
      tx(ANS_BADCOMMAND);
      break;
  }
  return 0;
}

int main(void) __attribute__((OS_main, section(".init9")));
int main(void) {
  MCUSR &= ~_BV(WDRF);
  wdt_disable();
  uart_init();
  uint8_t connected = 0;
  /* With an application in place, a quiet line starts it after BOOT_WAIT_MS. */
  quiet_wait = WAIT_TICKS;
  for (;;) {
    int16_t c = rx_within(quiet_wait);
    if (c < 0) {
      start_application(); /* without one, it looks again and waits for a host */
      continue;
    }
    if (c == ESCAPE && connected) {
      if (command(rx())) {
        /* Left without an application: a new run starts afresh. */
        connected = 0;
        crc = 0;
      }
    } else if (completes_init((uint8_t)c)) {
      /* Also when connected: a host whose ANS_CONNECT got lost is still waking us. A new
         run drops a page 0 held for the last one, and waits for its host. */
      connected = 1;
      crc_checked = 0;
      page0_held = 0;
      quiet_wait = 0;
      tx(ANS_CONNECT);
    }
  }
}

/* The reset lands here, at the start of the boot section: the zero register, a clear
   status register and the stack at the top of RAM; then the C library's clearing of
   .bss (in .init4), which runs on into main (in .init9, as start-up code would call
   it). */
__attribute__((naked, used, section(".vectors"))) static void boot_entry(void) {
  asm volatile(
      "clr __zero_reg__\n\t"
      "out __SREG__, __zero_reg__\n\t"
      "ldi r28, lo8(%[top])\n\t"
      "ldi r29, hi8(%[top])\n\t"
      "out __SP_H__, r29\n\t"
      "out __SP_L__, r28\n\t"
      "rjmp __do_clear_bss" ::[top] "i"(RAMEND));
}
