#!/bin/sh
# The service actions of one prepared site, run on the service directory this script sits in
# (a copy of it is in every service package, beside SorvantiStartup and service.json). Run it as
# the site's user, the owner of that directory.
#
#   run      the supervisor: a "stopped" state is reset first (a stop by the service manager or a
#            shutdown would otherwise keep the device silent after the next start), then
#            SorvantiStartup --service service.json takes the place of this script
#   inspect  prints the service state (SorvantiStartup --service-inspect)
#   reset    a fresh restart budget after "attention" (SorvantiStartup --service-reset)
#   stop     marks the service stopped (SorvantiStartup --service-stop); `run` resets that, so
#            to keep a device off, disable its unit instead
#   unit     prints a systemd unit that runs `run` for this directory as the current user
#
# The actions refuse, with {"reason":"owner_busy","state":"attention"}, while a supervisor (or,
# for reset and stop, a player of the same user) runs; all of them exit with status 0 then, as
# SorvantiStartup's service actions do.
set -u
name=sorvanti-service.sh

usage() {
  echo "usage: $name run|inspect|reset|stop|unit" >&2
  exit 2
}
[ $# -eq 1 ] || usage

case $0 in
  */*) here=${0%/*} ;;
  *) here=. ;;
esac
# The programs refuse paths through symbolic links: name the directory as they see it.
dir=$(cd -P "$here" && pwd -P) || exit 1
startup=$dir/SorvantiStartup
plan=$dir/service.json

if [ ! -f "$plan" ] || [ ! -f "$startup" ]; then
  echo "$name: $dir holds no service plan: run the copy in a prepared site's service directory" >&2
  exit 1
fi

case $1 in
  run)
    # A stop before the supervisor takes over is kept and ends the run as the supervisor would
    # have: stopped. Only the instant between the trap's end and the exec is left to the signal.
    stop=
    trap 'stop=1' TERM INT
    # The state object ends with its "state" (sorted keys); a failure line ends otherwise.
    case $("$startup" --service-inspect "$plan") in
      *'"state":"stopped"}') [ -n "$stop" ] || "$startup" --service-reset "$plan" ;;
    esac
    trap - TERM INT
    [ -z "$stop" ] || exec "$startup" --service-stop "$plan"
    exec "$startup" --service "$plan"
    ;;
  inspect) exec "$startup" --service-inspect "$plan" ;;
  reset) exec "$startup" --service-reset "$plan" ;;
  stop) exec "$startup" --service-stop "$plan" ;;
  unit)
    owner=$(ls -ldn "$dir" | awk '{ print $3 }')
    if [ "$owner" != "$(id -u)" ]; then
      echo "$name: $dir belongs to another user: print the unit as the site's user" >&2
      exit 1
    fi
    case $dir in
      *[!A-Za-z0-9._/-]*)
        echo "$name: $dir holds characters a unit file would need escaped: print no unit" >&2
        exit 1
        ;;
    esac
    site=${dir%/*}
    cat <<EOF
[Unit]
Description=Sorvanti player, site ${site##*/}
After=network-online.target sound.target
Wants=network-online.target

[Service]
User=$(id -un)
WorkingDirectory=$dir
Environment=LANG=C LC_ALL=C
ExecStart=$dir/$name run
Restart=on-failure
RestartSec=60
KillMode=mixed
TimeoutStopSec=60

[Install]
WantedBy=multi-user.target
EOF
    ;;
  *) usage ;;
esac
