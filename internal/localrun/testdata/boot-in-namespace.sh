#!/bin/bash
# Runs the boot script the way the container would, in new mount, pid and
# network namespaces (run it under unshare): the project APP at /opt/app, the
# stand-in tools of BIN first on PATH at /opt/bin, TMP as /tmp, and / as the
# working directory. Then runs the bash text CHECK, if given, with its output
# in /tmp/check.log, while the servers that the script started still run; they
# end with the namespace. Exits with the script's status.
#   boot-in-namespace.sh APP BIN TMP [CHECK]
set -eu
app=$1 bin=$2 tmp=$3 check=${4-}

mount --make-rprivate /
mount -t tmpfs tmpfs /opt
mkdir /opt/app /opt/bin
mount --bind "$app" /opt/app
mount --bind "$bin" /opt/bin
mount --bind "$tmp" /tmp
ip link set lo up

cd /
set +e
PATH=/opt/bin:$PATH bash /opt/app/kestrova-boot.sh
status=$?
if [ -n "$check" ]; then
  bash -c "$check" >/tmp/check.log 2>&1
fi
exit "$status"
