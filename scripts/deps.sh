# Sourced by the scripts: installs build and test dependencies with apt-get
# when any is missing.
KT_APT_PACKAGES=(cmake g++ make pkg-config libgtest-dev libpng-dev libjpeg62-turbo-dev
  libgif-dev libwebp-dev webp zlib1g-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
  libdeflate-dev)

kt_apt() {
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
  fi
}

kt_missing_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  echo "${missing[@]:-}"
}

kt_install_packages() {
  local missing
  missing=$(kt_missing_packages "$@")
  if [ -n "$missing" ]; then
    echo "== installing: $missing"
    kt_apt update -qq
    # shellcheck disable=SC2086
    kt_apt install -y -qq --no-install-recommends $missing
  fi
}

kt_install_deps() { kt_install_packages "${KT_APT_PACKAGES[@]}"; }

# What the 32-bit x86 Linux builds need besides a 64-bit system: the
# multilib compiler support and the i386 multiarch libraries.
KT_I386_PACKAGES=(gcc-multilib g++-multilib libpng-dev:i386 libjpeg62-turbo-dev:i386
  libgif-dev:i386 libwebp-dev:i386 zlib1g-dev:i386 libdeflate-dev:i386)

# Adds a foreign dpkg architecture once. Its packages are then all missing,
# so the install that follows refreshes the package lists.
kt_add_arch() {
  if ! dpkg --print-foreign-architectures | grep -qx "$1"; then
    echo "== adding dpkg architecture $1"
    if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture "$1"; else sudo dpkg --add-architecture "$1"; fi
  fi
}
