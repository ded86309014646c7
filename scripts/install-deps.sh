#!/usr/bin/env bash
# Installs the Debian packages the service and its tests need, when missing.
set -euo pipefail
PKGS=(build-essential cmake pkg-config zlib1g-dev libisal-dev libpcre2-dev libssl-dev nlohmann-json3-dev libthrift-dev
      libboost-dev thrift-compiler libgtest-dev libgmock-dev libbenchmark-dev curl python3 cpio tar
      clang clang-format libclang-rt-14-dev iproute2 libcpp-httplib-dev)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
