# Shared by scripts/run and scripts/test: installs the Debian packages that are missing.
# apt-get update runs only when something has to be installed, so a ready machine starts at once.

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config ccache libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
    libpugixml-dev libzip-dev libre2-dev libexpected-dev libpaho-mqttpp-dev libpaho-mqtt-dev libboost-dev
    libserialport-dev libcups2-dev qt6-base-dev qt6-base-dev-tools qt6-translations-l10n)
TEST_PACKAGES=(libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev desktop-file-utils xvfb xauth
    openssl iproute2 util-linux cups-daemon libglib2.0-bin libmodbus-dev dbus-daemon)
# The Windows half of the platform layer: cross-built with MinGW-w64, its tests run under wine.
WINDOWS_TEST_PACKAGES=(g++-mingw-w64-x86-64-posix googletest wine64 locales)

# scripts/screenshots: a virtual display with a system tray, input and capture tools.
SCREENSHOT_PACKAGES=(xvfb xauth trayer xdotool imagemagick x11-utils)

ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

jobs_count() {
    nproc 2>/dev/null || echo 2
}

# Installs the npm packages of a test peer, pinned by its lock file, into a folder of the build tree
# (the source tree stays clean). Runs npm only when the lock file changed since the last install.
ensure_npm_peer() {
    local src="$1" dest="$2"
    if ! command -v npm >/dev/null; then
        echo "npm is missing: the tests that need $(basename "$src") are skipped"
        return 0
    fi
    mkdir -p "$dest"
    if [ -d "$dest/node_modules" ] && cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
        return 0
    fi
    cp "$src/package.json" "$src/package-lock.json" "$dest/"
    (cd "$dest" && npm ci --no-audit --no-fund --loglevel=error)
}
