# Installs the Debian packages the project needs, only those missing. Sourced by the
# scripts in scripts/. --no-upgrade keeps the image's PostgreSQL and OpenSSL as they are.

TWQL_BUILD_PACKAGES=(cmake g++ make pkg-config libssl-dev libcrypt-dev libpq-dev nlohmann-json3-dev
  libfmt-dev libcpp-httplib-dev libmicrohttpd-dev libgtest-dev libgmock-dev fonts-inter-variable woff2 openssl
  ccache)
TWQL_TEST_PACKAGES=(postgresql iproute2 iptables dovecot-core)
# zbar-tools: zbarimg reads back the QR code a page draws.
TWQL_BROWSER_PACKAGES=(chromium zbar-tools)
# dpkg-shlibdeps, which finds the package's library dependencies.
TWQL_PACKAGE_PACKAGES=(dpkg-dev)

twql_install_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --no-upgrade "${missing[@]}" >/dev/null
}

# Configures and builds into $1 (extra cmake arguments follow). TWQL_WERROR=ON makes
# warnings errors (CI sets it).
twql_build() {
  local dir=$1; shift
  cmake -S "$TWQL_TOP" -B "$dir" -DTWQL_WERROR="${TWQL_WERROR:-OFF}" "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}

# Builds the server binary in $1 and makes the Debian package there; prints its path.
twql_package() {
  local dir=$1 deb
  cmake -S "$TWQL_TOP" -B "$dir" -DTWQL_WERROR="${TWQL_WERROR:-OFF}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j"${TWQL_JOBS:-$(nproc)}" --target tarnwell-quayline
  rm -f "$dir"/tarnwell-quayline_*.deb
  (cd "$dir" && cpack --config CPackConfig.cmake >/dev/null)
  deb=$(ls "$dir"/tarnwell-quayline_*_amd64.deb)
  echo "$deb"
}

# The browser tests: Debian's chromium, node with npm (Debian's when the machine has none),
# and playwright-core at the locked version in tests/browser/node_modules. Never a
# downloaded browser.
twql_install_browser_deps() {
  twql_install_packages "${TWQL_BROWSER_PACKAGES[@]}"
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    twql_install_packages nodejs npm
  fi
  if [ ! -f "$TWQL_TOP/tests/browser/node_modules/playwright-core/package.json" ]; then
    (cd "$TWQL_TOP/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

# The OpenAPI document's validator: node with npm and the locked packages in
# tests/openapi/node_modules.
twql_install_openapi_check_deps() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    twql_install_packages nodejs npm
  fi
  if [ ! -f "$TWQL_TOP/tests/openapi/node_modules/@apidevtools/swagger-parser/package.json" ]; then
    (cd "$TWQL_TOP/tests/openapi" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
