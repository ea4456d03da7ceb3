/* The byte codes of the serial protocol, as the flasher sends and expects them. */
#ifndef BOOT_CODES_H
#define BOOT_CODES_H

#define ESCAPE 0xA5
#define XOFF 0x13

/* Commands, each sent after ESCAPE. */
#define CMD_VERSION 0x00
#define CMD_BUFFSIZE 0x01
#define CMD_SIGNATURE 0x02
#define CMD_FLASHSIZE 0x03
#define CMD_PROGRAM 0x04
#define CMD_START 0x05
#define CMD_CHECKCRC 0x06
#define CMD_VERIFY 0x07
#define CMD_END 0x80
#define CMD_SYNC 0xA5

/* Answers. */
#define ANS_CONNECT 0xA6
#define ANS_BADCOMMAND 0xA7
#define ANS_ANSWER 0xA8
#define ANS_CONTINUE 0xA9
#define ANS_SUCCESS 0xAA
#define ANS_FAIL 0xAB

/* Inside a data stream, XOFF and ESCAPE travel as ESCAPE and the byte with bit 7 flipped. */
#define ESCAPED_BIT 0x80

#endif
