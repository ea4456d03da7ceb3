#!/bin/busybox sh
# The first process of the real-driver test's guest: mounts what the flasher reads,
# loads the drivers (in the order of /etc/modules-order, dependencies first), waits for
# the devices that /etc/expected-devices names, gives the serial devices to group
# dialout as udev would, and then serves one shell on the console (hvc0) for the host to
# drive, with the functions of /etc/functions.sh. The console does not echo, so
# everything the host reads there is output.
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /tmp
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp

failed=""
while read -r module params; do
  eval "insmod /lib/modules/$module $params" || failed="$failed $module"
done </etc/modules-order

# The console comes with virtio_console; 10 s is far more than it takes.
tries=0
while [ ! -c /dev/hvc0 ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
exec </dev/hvc0 >/dev/hvc0 2>&1
stty -echo
[ -z "$failed" ] || echo "guest: cannot load$failed"

# USB devices enumerate in the background.
tries=0
for device in $(cat /etc/expected-devices); do
  while [ ! -c "$device" ] && [ $tries -lt 300 ]; do sleep 0.1; tries=$((tries + 1)); done
  [ -c "$device" ] || echo "guest: no $device"
done
for device in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM*; do
  [ -c "$device" ] && chgrp dialout "$device" && chmod 660 "$device"
done

cd /tmp
echo "guest: ready"
# The command shell leads a session whose controlling terminal is the console, so that
# Ctrl-C there reaches the program it runs (the shell itself only notes it). It reads
# one command a line, a byte at a time, so that nothing meant for a program that reads
# the console (a key for the flasher) is taken ahead of time.
setsid -c sh -c 'trap true INT; . /etc/functions.sh
  while IFS= read -r line; do eval "$line"; done'
echo "guest: the command shell ended"
poweroff -f
