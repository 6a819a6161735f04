#!/bin/sh
# Runs an armhf program under qemu's user-mode emulator in a way that lets
# the program start itself again: a death test's child re-runs its own test
# binary through argv[0], which this machine can only start through the
# emulator. So the program sees this script as its argv[0], and the script,
# run again with just the program's arguments, runs the same program.
#
#   qemu-armhf.sh --run QEMU LD_PREFIX PROGRAM [ARGUMENTS...]
if [ "${1:-}" = --run ]; then
  KELVO_QEMU=$2 KELVO_QEMU_PREFIX=$3 KELVO_QEMU_PROGRAM=$4
  export KELVO_QEMU KELVO_QEMU_PREFIX KELVO_QEMU_PROGRAM
  shift 4
elif [ -z "${KELVO_QEMU_PROGRAM:-}" ]; then
  echo "usage: $0 --run QEMU LD_PREFIX PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi
exec "$KELVO_QEMU" -L "$KELVO_QEMU_PREFIX" -0 "$0" "$KELVO_QEMU_PROGRAM" "$@"
