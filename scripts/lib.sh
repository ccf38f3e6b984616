# Shared by the scripts: sourced, not run.

# install_debs PACKAGE...: installs the Debian packages that are missing, with apt-get, as root or
# through sudo; says what to do when neither is possible.
install_debs() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo="sudo"
    else
      echo "== ${missing[*]} missing: install them with 'apt-get install ${missing[*]}' as root" >&2
      return 1
    fi
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "== ${missing[*]} missing and apt-get not found: install them with your package manager" >&2
    return 1
  fi
  echo "== installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# source_stamp: one hash of everything that goes into the built package.
source_stamp() {
  find pyproject.toml CMakeLists.txt korval32-core bindings src -type f \
       ! -path '*/__pycache__/*' ! -name '*.pyc' -print0 \
    | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}
