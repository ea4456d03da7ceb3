# Shell functions for the commands that the real-driver test sends to its guest. Every
# wait has a deadline and polls the state it waits for.

# wait_for_text FILE TEXT SECONDS: until FILE holds TEXT.
wait_for_text() {
  end=$(($(date +%s) + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ "$(date +%s)" -lt "$end" ] || { echo "guest: no '$2' in $1"; return 1; }
    sleep 0.05
  done
}

# wait_for_open PID DEVICE SECONDS: until process PID holds DEVICE open.
wait_for_open() {
  end=$(($(date +%s) + $3))
  until ls -l "/proc/$1/fd" 2>/dev/null | grep -q -- "-> $2\$"; do
    [ "$(date +%s)" -lt "$end" ] || { echo "guest: $1 does not hold $2"; return 1; }
    sleep 0.05
  done
}

# wait_for_exit PID SECONDS: until process PID (a child) has ended, which it is made to
# do after SECONDS; its exit code.
wait_for_exit() {
  end=$(($(date +%s) + $2))
  while [ -e "/proc/$1" ] && ! grep -q ') Z ' "/proc/$1/stat" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$end" ]; then
      echo "guest: $1 still runs after $2 s"
      kill "$1"
      break
    fi
    sleep 0.05
  done
  wait "$1"
}
